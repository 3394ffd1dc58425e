// READ TOC, answered from the drive's cached table of contents: the track form (a descriptor
// per track from a starting track, then the lead-out) and the session form (first and last
// session, first track of the last session), with block or MSF addresses.
#include "kova.h"

namespace {

#define TOC_FORM_TRACKS 0
#define TOC_FORM_SESSIONS 1
#define TOC_HEADER_SIZE 4
#define TOC_DESCRIPTOR_SIZE 8
#define TOC_SESSION_ANSWER_SIZE 12
#define TOC_LEADOUT_TRACK 0xAA  // the lead-out's track number in SCSI answers

// Stores bytes of an answer, dropping every byte at or past `limit`.
struct ANSWER {
    PUCHAR out;
    ULONG limit;
};

VOID put(ANSWER* answer, ULONG offset, UCHAR value) {
    if (offset < answer->limit) {
        answer->out[offset] = value;
    }
}

VOID put_ulong(ANSWER* answer, ULONG offset, ULONG value) {
    put(answer, offset, (UCHAR)(value >> 24));
    put(answer, offset + 1, (UCHAR)(value >> 16));
    put(answer, offset + 2, (UCHAR)(value >> 8));
    put(answer, offset + 3, (UCHAR)value);
}

// The drive keeps control in the high nibble and ADR in the low one; SCSI wants them the
// other way round.
UCHAR swap_nibbles(UCHAR value) {
    return (UCHAR)((value << 4) | (value >> 4));
}

VOID msf_from_bcd(const UCHAR* bcd, UCHAR* msf) {
    msf[0] = bcd_to_bin_table[bcd[0]];
    msf[1] = bcd_to_bin_table[bcd[1]];
    msf[2] = bcd_to_bin_table[bcd[2]];
}

// The address field of a descriptor for an entry's BCD start time. FALSE when block form
// was asked for and the time has no block number.
BOOLEAN put_entry_address(ANSWER* answer, ULONG offset, const UCHAR* bcd_msf, BOOLEAN msf_form) {
    UCHAR msf[3];
    msf_from_bcd(bcd_msf, msf);
    if (msf_form) {
        put(answer, offset, 0);
        put(answer, offset + 1, msf[0]);
        put(answer, offset + 2, msf[1]);
        put(answer, offset + 3, msf[2]);
        return TRUE;
    }
    LONG lba;
    if (!disc_red_to_hsg(msf, &lba)) {
        return FALSE;
    }
    put_ulong(answer, offset, (ULONG)lba);
    return TRUE;
}

// Entries from `entry` up to and including the one that carries the last track number; 0
// when none within the table does (a walk would otherwise run to the end of the buffer).
ULONG tracks_to_last(const UCHAR* entry, const UCHAR* end, UCHAR last_track) {
    for (ULONG n = 1; entry + TOC_ENTRY_SIZE <= end; entry += TOC_ENTRY_SIZE, ++n) {
        if (entry[1] == last_track) {
            return n;
        }
    }
    return 0;
}

VOID complete_toc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    request->SrbStatus = SRB_STATUS_SUCCESS;
    unit->last_completer = KOVA_COMPLETER(read_toc_cmd);
    unit->current_srb = NULL;
    ScsiPortNotification(RequestComplete, adapter, request);
    EnableAttnInterruptOnly(adapter);
}

VOID fail_toc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT code) {
    cmd_failed_completion(adapter, unit, code, KOVA_COMPLETER(read_toc_cmd));
}

}  // namespace

VOID read_toc_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    unit->data_ptr = (PUCHAR)request->DataBuffer;
    const ULONG allocation = ((ULONG)request->Cdb[7] << 8) | request->Cdb[8];

    if (!drive->toc_valid) {
        // A bring-up that returns without a loaded table would leave a stale one to answer
        // from.
        if (bring_to_state(adapter, unit, DISC_TOC_READY) != 0 || !drive->toc_valid) {
            fail_toc(adapter, unit, ERR_HARDWARE);
            return;
        }
    }
    const UCHAR* entry = start_of_toc_entries(adapter, unit);
    if (entry == NULL) {
        fail_toc(adapter, unit, ERR_INVALID_FIELD);
        return;
    }
    // The form is asked for by the top bits of the control byte or, as MMC has it, by the
    // format field of byte 2; only the track and session forms are served.
    const UCHAR control_form = request->Cdb[9] >> 6;
    const UCHAR format = request->Cdb[2] & 0x0F;
    if (control_form > TOC_FORM_SESSIONS || format > TOC_FORM_SESSIONS) {
        fail_toc(adapter, unit, ERR_INVALID_FIELD);
        return;
    }
    const UCHAR form = control_form == TOC_FORM_SESSIONS || format == TOC_FORM_SESSIONS
                           ? TOC_FORM_SESSIONS
                           : TOC_FORM_TRACKS;

    const UCHAR* toc = drive->toc_buffer;
    const UCHAR* end = toc + TOC_BUFFER_SIZE;
    const UCHAR last_track_bcd = toc[TOC_LAST_TRACK];
    const BOOLEAN msf_form = (request->Cdb[1] & 0x02) != 0;
    // Nothing is stored past the allocation length nor past the caller's buffer.
    ANSWER answer;
    answer.out = unit->data_ptr;
    answer.limit =
        allocation < request->DataTransferLength ? allocation : request->DataTransferLength;

    if (form == TOC_FORM_SESSIONS) {
        put(&answer, 0, 0);
        put(&answer, 1, TOC_SESSION_ANSWER_SIZE - 2);
        put(&answer, 2, 1);
        put(&answer, 3, (UCHAR)unit->session_count);
        // Bytes 5 to 11 stay zero when the table does not hold the last session's first
        // track; they are part of the answer the header announces either way.
        for (ULONG i = 4; i < TOC_SESSION_ANSWER_SIZE; ++i) {
            put(&answer, i, 0);
        }
        for (; entry + TOC_ENTRY_SIZE <= end; entry += TOC_ENTRY_SIZE) {
            UCHAR msf[3];
            LONG lba;
            msf_from_bcd(entry + 2, msf);
            if (!disc_red_to_hsg(msf, &lba)) {
                fail_toc(adapter, unit, ERR_NOT_READY);
                return;
            }
            if ((ULONG)lba >= unit->last_session_start) {
                put(&answer, 5, swap_nibbles(entry[0]));
                put(&answer, 6, bcd_to_bin_table[entry[1]]);
                put(&answer, 7, 0);
                put_entry_address(&answer, 8, entry + 2, msf_form);
                break;
            }
            if (entry[1] == last_track_bcd) {
                break;  // the last session's first track is not in the table
            }
        }
        complete_toc(adapter, unit, request);
        return;
    }

    const UCHAR first = bcd_to_bin_table[toc[TOC_FIRST_TRACK]];
    const UCHAR last = bcd_to_bin_table[last_track_bcd];
    const UCHAR start = request->Cdb[6];
    // Track descriptors to answer before the lead-out's; a starting track of 0xAA asks for
    // the lead-out alone.
    ULONG tracks = 0;
    if (start != TOC_LEADOUT_TRACK) {
        if (start != 0) {
            if (start < first || start > last) {
                fail_toc(adapter, unit, ERR_INVALID_FIELD);
                return;
            }
            const ULONG position = (ULONG)(entry - toc) + (ULONG)(start - first) * TOC_ENTRY_SIZE;
            if (position + TOC_ENTRY_SIZE > TOC_BUFFER_SIZE) {
                fail_toc(adapter, unit, ERR_INVALID_FIELD);
                return;
            }
            entry = toc + position;
        }
        // A table whose entries never reach the last track would send the walk through the
        // rest of the buffer.
        tracks = tracks_to_last(entry, end, last_track_bcd);
        if (tracks == 0) {
            fail_toc(adapter, unit, ERR_INVALID_FIELD);
            return;
        }
    }

    // The TOC data length counts the whole answer, whatever the allocation lets through.
    const ULONG total = TOC_HEADER_SIZE + (tracks + 1) * TOC_DESCRIPTOR_SIZE;
    put(&answer, 0, (UCHAR)((total - 2) >> 8));
    put(&answer, 1, (UCHAR)(total - 2));
    put(&answer, 2, first);
    put(&answer, 3, last);
    // The answer's first bytes, as many as the limit lets through, wherever it cuts (a
    // descriptor cut short is stored as far as it goes); descriptors past the limit are not
    // looked at.
    ULONG count = TOC_HEADER_SIZE;
    for (ULONG t = 0; t < tracks && count < answer.limit; ++t) {
        put(&answer, count, 0);
        put(&answer, count + 1, swap_nibbles(entry[0]));
        put(&answer, count + 2, bcd_to_bin_table[entry[1]]);
        put(&answer, count + 3, 0);
        if (!put_entry_address(&answer, count + 4, entry + 2, msf_form)) {
            fail_toc(adapter, unit, ERR_NOT_READY);
            return;
        }
        count += TOC_DESCRIPTOR_SIZE;
        entry += TOC_ENTRY_SIZE;
    }
    if (count == TOC_HEADER_SIZE + tracks * TOC_DESCRIPTOR_SIZE && count < answer.limit) {
        put(&answer, count, 0);
        put(&answer, count + 1, swap_nibbles(toc[TOC_LEADOUT_CONTROL]));
        put(&answer, count + 2, TOC_LEADOUT_TRACK);
        put(&answer, count + 3, 0);
        if (msf_form) {
            UCHAR msf[3];
            msf_from_bcd(toc + TOC_LEADOUT_MSF, msf);
            put(&answer, count + 4, 0);
            put(&answer, count + 5, msf[0]);
            put(&answer, count + 6, msf[1]);
            put(&answer, count + 7, msf[2]);
        } else {
            put_ulong(&answer, count + 4, drive->leadout_lba);
        }
    }
    complete_toc(adapter, unit, request);
}
