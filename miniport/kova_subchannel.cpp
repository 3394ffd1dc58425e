// READ SUB-CHANNEL: the current position (format 1), the media catalogue number (format 2) and
// a track's ISRC (format 3). The handler sends the drive's request; a completion routine
// builds the SCSI answer from the drive's result, with the audio status in its header.
#include "kova.h"

const UCHAR to_ascii[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                            '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// 6-bit ISRC character codes: 0-9 digits, 17-42 letters; the other codes name no character
// and give 0, codes 48 to 63 included.
const UCHAR isrc_table[ISRC_TABLE_ENTRIES] = {
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0,   0,   0,   0,   0,   0,
    0,   'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O',
    'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
};

namespace {

#define SUBQ_FORMAT_SUBQ_DATA 0
#define SUBQ_FORMAT_POSITION 1
#define SUBQ_FORMAT_CATALOGUE 2
#define SUBQ_FORMAT_ISRC 3

#define SUBQ_HEADER_SIZE 4
#define SUBQ_POSITION_SIZE 16
#define SUBQ_ANSWER_MAX 24  // catalogue number and ISRC
#define SUBQ_CATALOGUE_DIGITS 13
#define SUBQ_ISRC_DIGITS 7
#define LEADOUT_TRACK 0xAA
#define MSF_OFFSET_FRAMES 150  // block 0 is at 00:02:00

// Result data byte k is result byte k + 2.
#define RESULT_DATA(unit) ((unit)->result_ptr->bytes + 2)

UCHAR swap_nibbles(UCHAR value) {
    return (UCHAR)((value << 4) | (value >> 4));
}

// Header common to the three formats.
VOID put_header(ADAPTER_EXTENSION* adapter, PUCHAR answer, UCHAR data_length, UCHAR format) {
    answer[0] = 0;
    answer[1] = report_audio_status(CURRENT_DRIVE(adapter));
    answer[2] = 0;
    answer[3] = data_length;
    answer[4] = format;
}

// Hands `length` bytes of the answer to the caller, cut at the allocation length and at the
// caller's buffer, then completes.
VOID deliver(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const UCHAR* answer, ULONG length,
             const void* completer) {
    PSCSI_REQUEST_BLOCK request = unit->current_srb;
    store_answer(unit, request, answer, length, ((ULONG)request->Cdb[7] << 8) | request->Cdb[8]);
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, completer);
}

VOID put_ulong(PUCHAR destination, ULONG value) {
    destination[0] = (UCHAR)(value >> 24);
    destination[1] = (UCHAR)(value >> 16);
    destination[2] = (UCHAR)(value >> 8);
    destination[3] = (UCHAR)value;
}

VOID put_msf(PUCHAR destination, const UCHAR* msf) {
    destination[0] = 0;
    destination[1] = msf[0];
    destination[2] = msf[1];
    destination[3] = msf[2];
}

// An absolute time; as a block number it carries the disc's two-second offset.
VOID put_absolute_address(PUCHAR destination, const UCHAR* msf, BOOLEAN msf_form) {
    if (msf_form) {
        put_msf(destination, msf);
        return;
    }
    LONG lba = 0;  // a time with no block number is reported as block 0
    disc_red_to_hsg(msf, &lba);
    put_ulong(destination, (ULONG)lba);
}

// A track-relative time counts frames from the track's start (index 1), with no offset;
// in the pregap (index 0) it counts down to the start, so as a block number it is negative.
VOID put_relative_address(PUCHAR destination, const UCHAR* msf, UCHAR index, BOOLEAN msf_form) {
    if (msf_form) {
        put_msf(destination, msf);
        return;
    }
    LONG frames = 0;  // a time with no block number is reported as block 0
    if (disc_red_to_hsg(msf, &frames)) {
        frames += MSF_OFFSET_FRAMES;
        if (index == 0) {
            frames = -frames;
        }
    }
    put_ulong(destination, (ULONG)frames);
}

VOID put_nibbles(PUCHAR destination, const UCHAR* source, ULONG nibbles) {
    for (ULONG i = 0; i < nibbles; ++i) {
        const UCHAR byte = source[i / 2];
        destination[i] = to_ascii[(i % 2 == 0) ? (byte >> 4) : (byte & 0x0F)];
    }
}

}  // namespace

VOID read_sub_channel_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                          PSCSI_REQUEST_BLOCK request) {
    unit->data_ptr = (PUCHAR)request->DataBuffer;
    const ULONG allocation = ((ULONG)request->Cdb[7] << 8) | request->Cdb[8];
    if (allocation == 0) {
        complete_request(adapter, unit, request, SRB_STATUS_SUCCESS,
                         KOVA_COMPLETER(read_sub_channel_cmd));
        return;
    }
    // SubQ clear asks for the header alone: the audio status, and no sub-channel data.
    if ((request->Cdb[2] & 0x40) == 0) {
        UCHAR header[SUBQ_HEADER_SIZE + 1];
        put_header(adapter, header, 0, request->Cdb[3]);
        deliver(adapter, unit, header, SUBQ_HEADER_SIZE, KOVA_COMPLETER(read_sub_channel_cmd));
        return;
    }
    // Any other allocation length is good too: the answer is cut there (SCSI-2), as the
    // completion routines do.
    KOVA_ROUTINE completion;
    UCHAR opcode;
    switch (request->Cdb[3]) {
        case SUBQ_FORMAT_POSITION:
            completion = read_sub_channel_completion;
            opcode = DRV_REQUEST_SUBCODE;
            break;
        case SUBQ_FORMAT_CATALOGUE:
            completion = read_upc_completion;
            opcode = DRV_REQUEST_UPC;
            break;
        case SUBQ_FORMAT_ISRC:
            completion = read_isrc_completion;
            opcode = DRV_REQUEST_ISRC;
            break;
        case SUBQ_FORMAT_SUBQ_DATA:  // not served: a field of the CDB the unit does not take
        default:                     // no such data format: a bad CDB field, the drive is not asked
            cmd_failed_completion(adapter, unit, ERR_INVALID_FIELD,
                                  KOVA_COMPLETER(read_sub_channel_cmd));
            return;
    }
    unit->on_success = completion;
    unit->failure_code = ERR_READ_FAILED;
    unit->cmd.length = 1;
    unit->cmd.opcode = opcode;
    EnableResultReadyInterrupt(adapter);
    unit->phase_done = 1;
    if (!send_cmd(adapter, unit, &unit->cmd)) {
        cmd_failed_completion(adapter, unit, ERR_READ_FAILED, KOVA_COMPLETER(read_sub_channel_cmd));
    }
}

namespace {

// Each builds its format's answer after the header, from the drive's result, in `answer`
// (zero-filled), and returns the answer's size.
typedef ULONG (*ANSWER_BUILDER)(UNIT_EXTENSION* unit, PUCHAR answer);

ULONG build_position(UNIT_EXTENSION* unit, PUCHAR answer) {
    PUCHAR data = RESULT_DATA(unit);
    // Relative time in data bytes 3-5, absolute in 7-9, both BCD: converted in place.
    for (int i = 3; i <= 9; ++i) {
        if (i != 6) {
            data[i] = bcd_to_bin_table[data[i]];
        }
    }
    const BOOLEAN msf_form = (unit->current_srb->Cdb[1] & 0x02) != 0;
    answer[5] = swap_nibbles(data[0]);
    // In the lead-out the drive names track 0xAA, as SCSI does; other tracks come in BCD.
    answer[6] = data[1] == LEADOUT_TRACK ? LEADOUT_TRACK : bcd_to_bin_table[data[1]];
    answer[7] = bcd_to_bin_table[data[2]];  // SCSI numbers are binary, the drive's BCD
    put_absolute_address(answer + 8, data + 7, msf_form);
    put_relative_address(answer + 12, data + 3, data[2], msf_form);
    return SUBQ_POSITION_SIZE;
}

ULONG build_catalogue(UNIT_EXTENSION* unit, PUCHAR answer) {
    const UCHAR* data = RESULT_DATA(unit);
    // Thirteen digits: data bytes 1-6 and the high nibble of byte 7; the last nibble is not
    // part of the number. The byte after the last digit stays 0 (and so does AFRAME); so do
    // bytes 5 to 23 without a valid number.
    BOOLEAN digits = (data[7] & 0xF0) != 0;
    for (int i = 1; i <= 6; ++i) {
        digits = digits || data[i] != 0;
    }
    if (data[0] != 0 && digits) {
        answer[8] = 0x80;
        put_nibbles(answer + 9, data + 1, SUBQ_CATALOGUE_DIGITS);
    }
    return SUBQ_ANSWER_MAX;
}

ULONG build_isrc(UNIT_EXTENSION* unit, PUCHAR answer) {
    const UCHAR* data = RESULT_DATA(unit);
    answer[5] = swap_nibbles(data[1]);
    answer[6] = data[0];
    // Five 6-bit character codes packed most significant bit first in data bytes 2-5 (30
    // bits), then seven BCD digits in data bytes 6-9 (and a nibble that is not read).
    const ULONG packed =
        ((ULONG)data[2] << 24) | ((ULONG)data[3] << 16) | ((ULONG)data[4] << 8) | data[5];
    const BOOLEAN has_code =
        (packed >> 2) != 0 || data[6] != 0 || data[7] != 0 || data[8] != 0 || (data[9] & 0xF0) != 0;
    // The drive answers for the track under its head: the code is the named track's only
    // when the drive answered for that track, which is an audio track with a code.
    const BOOLEAN valid =
        data[0] == unit->current_srb->Cdb[6] && (data[1] & CONTROL_DATA_TRACK) == 0 && has_code;
    if (valid) {
        answer[8] = 0x80;
        for (int i = 0; i < 5; ++i) {
            answer[9 + i] = isrc_table[(packed >> (26 - 6 * i)) & 0x3F];
        }
        put_nibbles(answer + 14, data + 6, SUBQ_ISRC_DIGITS);
    }
    return SUBQ_ANSWER_MAX;
}

// The drive's answer to a sub-channel request, turned into the SCSI answer. With no request
// waiting for it there is nothing to answer; otherwise the request ends here, and the drive
// goes back to interrupting for attention only before the answer is built.
BOOLEAN answer_sub_channel(PVOID HwDeviceExtension, ANSWER_BUILDER build, const void* completer) {
    ADAPTER_EXTENSION* adapter = (ADAPTER_EXTENSION*)HwDeviceExtension;
    UNIT_EXTENSION* unit = waiting_unit(adapter);
    if (unit == NULL) {
        return TRUE;
    }
    adapter->saved_irq_mask[adapter->current_drive] = IRQ_ATTENTION;
    ReEnableAllKOVAInterrupts(adapter);
    UCHAR answer[SUBQ_ANSWER_MAX];
    fill_bytes(answer, 0, sizeof(answer));
    const ULONG size = build(unit, answer);
    put_header(adapter, answer, (UCHAR)(size - SUBQ_HEADER_SIZE), unit->current_srb->Cdb[3]);
    deliver(adapter, unit, answer, size, completer);
    return TRUE;
}

}  // namespace

BOOLEAN NTAPI read_sub_channel_completion(PVOID HwDeviceExtension) {
    return answer_sub_channel(HwDeviceExtension, build_position,
                              KOVA_COMPLETER(read_sub_channel_completion));
}

BOOLEAN NTAPI read_upc_completion(PVOID HwDeviceExtension) {
    return answer_sub_channel(HwDeviceExtension, build_catalogue,
                              KOVA_COMPLETER(read_upc_completion));
}

BOOLEAN NTAPI read_isrc_completion(PVOID HwDeviceExtension) {
    return answer_sub_channel(HwDeviceExtension, build_isrc, KOVA_COMPLETER(read_isrc_completion));
}
