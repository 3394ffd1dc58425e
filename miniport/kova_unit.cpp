// Unit status and description commands: TEST UNIT READY, INQUIRY, READ CAPACITY, READ HEADER,
// PREVENT ALLOW MEDIUM REMOVAL and START STOP UNIT with its interrupt-driven eject chain
// (spin down, eject, done).
#include "kova.h"

namespace {

VOID store_ulong(PUCHAR p, ULONG value) {
    p[0] = (UCHAR)(value >> 24);
    p[1] = (UCHAR)(value >> 16);
    p[2] = (UCHAR)(value >> 8);
    p[3] = (UCHAR)value;
}

// The configuration result's data starts after its status and count bytes.
#define CONFIG_DATA(drive) ((drive)->drive_config + 2)
#define INQUIRY_FIXED_BYTES 8
#define INQUIRY_STANDARD_BYTES 36
#define READ_HEADER_BYTES 8
#define VPD_SUPPORTED_PAGES 0x00
#define VPD_SUPPORTED_PAGES_BYTES 5

}  // namespace

VOID test_unit_ready_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                         PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    BOOLEAN ready = FALSE;
    // The drive said the disc was lost or not ready (a read that failed with 0x2D, the codes
    // 0x28, 0x29, 0x2C) and nothing has been learnt since: whether a disc is there now is for
    // the drive to say, as after a medium change. (The disc of a failed read is often still
    // in, and the drive answers normally.)
    const BOOLEAN ask =
        drive->disc_state == DISC_UNKNOWN && drive->attention_state == ATTN_STATE_NOT_READY;
    if (drive->disc_state >= DISC_TOC_READY) {
        ready = TRUE;
    } else if (drive->disc_state >= DISC_CHANGED || ask) {
        // Without a medium there is nothing to spin up. A reported medium change means a disc
        // has just been put in. A drive that loads it by itself is spinning it up already (or
        // closing its tray on it): it is becoming ready and says so, as a class driver polling
        // TEST UNIT READY expects. A drive that waits to be told, or one that reported a
        // change it did not load, stays there until the host spins the disc up, which is done
        // here.
        if ((drive->disc_state == DISC_CHANGED || ask) &&
            update_disc_state(adapter, unit) == ERR_NONE && drive->disc_state < DISC_TOC_READY &&
            drive_spinning_up(drive)) {
            fail_request(adapter, unit, request, ERR_NOT_READY,
                         KOVA_COMPLETER(test_unit_ready_cmd));
            return;
        }
        // A bring-up may end without the table (a disc whose lead-in cannot be read stops
        // again): ready only once the disc is.
        ready = bring_to_state(adapter, unit, DISC_TOC_READY) == 0 &&
                drive->disc_state >= DISC_TOC_READY;
        // A medium change that came during the bring-up is this command's to report: the unit
        // is ready with a disc the host has not been told of.
        if (media_changed_attn_code(adapter, unit)) {
            const USHORT attention = unit_attention_code(adapter);
            clr_media_changed_attn_code(adapter, unit);
            fail_request(adapter, unit, request, attention, KOVA_COMPLETER(test_unit_ready_cmd));
            return;
        }
    }
    if (ready) {
        request->ScsiStatus = SCSISTAT_GOOD;
        complete_request(adapter, unit, request, SRB_STATUS_SUCCESS,
                         KOVA_COMPLETER(test_unit_ready_cmd));
        return;
    }
    fail_request(adapter, unit, request,
                 drive->disc_state < DISC_STOPPED ? ERR_NO_MEDIUM : ERR_NOT_READY,
                 KOVA_COMPLETER(test_unit_ready_cmd));
}

VOID inquiry_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    // Vital product data: only the list of supported pages, which names itself and nothing
    // else (initiators that expect the list, such as QEMU's iSCSI driver, ask for it first).
    // Any other page, or a page code without EVPD, is refused rather than answered with the
    // standard data.
    const BOOLEAN evpd = (request->Cdb[1] & 0x01) != 0;
    if (evpd && request->Cdb[2] == VPD_SUPPORTED_PAGES) {
        const UCHAR answer[VPD_SUPPORTED_PAGES_BYTES] = {0x05, VPD_SUPPORTED_PAGES, 0, 1,
                                                         VPD_SUPPORTED_PAGES};
        store_answer(unit, request, answer, sizeof(answer), request->Cdb[4]);
        complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(inquiry_cmd));
        return;
    }
    if (evpd || request->Cdb[2] != 0) {
        fail_request(adapter, unit, request, ERR_INVALID_FIELD, KOVA_COMPLETER(inquiry_cmd));
        return;
    }
    // Any allocation length is good: the answer's first N bytes, cut at the caller's buffer.
    // N of 0 (or no buffer) moves nothing, and the drive is not asked.
    ULONG n = request->Cdb[4];
    if (n > request->DataTransferLength) {
        n = request->DataTransferLength;
    }
    if (n == 0 || request->DataBuffer == NULL) {
        complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(inquiry_cmd));
        return;
    }
    if (read_drive_config(adapter, unit) != 0) {
        fail_request(adapter, unit, request, ERR_HARDWARE, KOVA_COMPLETER(inquiry_cmd));
        return;
    }
    // The standard data: 8 fixed bytes, then vendor (8), product (16) and revision (4), which
    // follow one another in the configuration data exactly as they do here. Byte 4 counts the
    // bytes after it, the same for every allocation length.
    UCHAR answer[INQUIRY_STANDARD_BYTES];
    answer[0] = 0x05;  // CD-ROM device
    answer[1] = 0x80;  // removable medium
    answer[2] = 0x02;  // SCSI-2
    answer[3] = 0x02;  // response data format
    answer[4] = INQUIRY_STANDARD_BYTES - 5;
    answer[5] = 0;
    answer[6] = 0;
    answer[7] = 0;
    copy_bytes(answer + INQUIRY_FIXED_BYTES, CONFIG_DATA(CURRENT_DRIVE(adapter)),
               INQUIRY_STANDARD_BYTES - INQUIRY_FIXED_BYTES);
    PUCHAR out = (PUCHAR)request->DataBuffer;
    unit->data_ptr = out;
    // Past the standard data the answer holds nothing more: zeros up to the allocation.
    for (ULONG i = 0; i < n; ++i) {
        out[i] = i < INQUIRY_STANDARD_BYTES ? answer[i] : 0;
    }
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(inquiry_cmd));
}

VOID read_cd_rom_capacity_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                              PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    // Without PMI the address must be 0 (SCSI-2); relative addressing needs a linked command,
    // which this unit does not take.
    const UCHAR* cdb = request->Cdb;
    const BOOLEAN pmi = (cdb[8] & 0x01) != 0;
    if ((cdb[1] & 0x01) != 0 || (!pmi && (cdb[2] | cdb[3] | cdb[4] | cdb[5]) != 0)) {
        fail_request(adapter, unit, request, ERR_INVALID_FIELD,
                     KOVA_COMPLETER(read_cd_rom_capacity_cmd));
        return;
    }
    if (!drive->toc_valid) {
        // A bring-up that ends without a loaded table leaves last_lba stale; reporting it
        // would give the caller another disc's size (or 0xFFFFFFFF).
        if (bring_to_state(adapter, unit, DISC_TOC_READY) != 0 || !drive->toc_valid) {
            cmd_failed_completion(adapter, unit, ERR_HARDWARE,
                                  KOVA_COMPLETER(read_cd_rom_capacity_cmd));
            return;
        }
    }
    UCHAR answer[8];
    store_ulong(answer, drive->last_lba);
    ULONG block_length = 2352;
    if (drive->data_mode == DATA_MODE_2048) {
        block_length = 2048;
    } else if (drive->data_mode == DATA_MODE_2340) {
        block_length = 2340;
    }
    store_ulong(answer + 4, block_length);

    // READ CAPACITY has no allocation length: the caller's buffer is the limit.
    store_answer(unit, request, answer, sizeof(answer), sizeof(answer));
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS,
                     KOVA_COMPLETER(read_cd_rom_capacity_cmd));
}

VOID read_header_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                     PSCSI_REQUEST_BLOCK request) {
    const UCHAR* cdb = request->Cdb;
    const ULONG lba = ((ULONG)cdb[2] << 24) | ((ULONG)cdb[3] << 16) | ((ULONG)cdb[4] << 8) | cdb[5];
    const ULONG allocation = ((ULONG)cdb[7] << 8) | cdb[8];
    // Without a table there is no track to describe (the load's own failure); with one, a
    // block past the lead-out is not on the disc.
    const USHORT loaded = load_toc_if_invalid(adapter, unit);
    if (loaded != ERR_NONE || lba > CURRENT_DRIVE(adapter)->last_lba) {
        fail_request(adapter, unit, request, loaded != ERR_NONE ? loaded : ERR_ADDRESS_RANGE,
                     KOVA_COMPLETER(read_header_cmd));
        return;
    }
    // The header of the block: its track's data mode and its address, as a block number or
    // as minute, second and frame.
    UCHAR answer[READ_HEADER_BYTES];
    fill_bytes(answer, 0, sizeof(answer));
    answer[0] = block_data_mode(adapter, unit, lba);
    if (cdb[1] & 0x02) {
        const LONG block = (LONG)lba;
        hsg_to_disc_red(&block, answer + 5);
    } else {
        store_ulong(answer + 4, lba);
    }
    store_answer(unit, request, answer, sizeof(answer), allocation);
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(read_header_cmd));
}

VOID prevent_allow_medium_removal_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                                      PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (request->Cdb[4] != 0) {
        drive->drive_flags &= (UCHAR)~DRIVE_FLAG_REMOVAL_ALLOWED;
    } else {
        drive->drive_flags |= DRIVE_FLAG_REMOVAL_ALLOWED;
    }
    // The drive enforces the lock itself (it refuses to eject); a failed write leaves the
    // request successful and the new value recorded.
    send_new_parms(adapter, unit, PARM_DRIVE_FLAGS, &drive->drive_flags, NULL);
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS,
                     KOVA_COMPLETER(prevent_allow_medium_removal_cmd));
}

VOID start_stop_unit_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                         PSCSI_REQUEST_BLOCK request) {
    const UCHAR start = request->Cdb[4] & 0x01;
    const UCHAR load_eject = request->Cdb[4] & 0x02;
    USHORT r;
    if (start) {
        r = bring_to_state(adapter, unit, DISC_TOC_READY);
        // A drive with nothing to spin up is not broken: the medium is not there, as TEST
        // UNIT READY would say.
        if (r != 0 && CURRENT_DRIVE(adapter)->disc_state < DISC_STOPPED) {
            fail_request(adapter, unit, request, ERR_NO_MEDIUM,
                         KOVA_COMPLETER(start_stop_unit_cmd));
            return;
        }
    } else if (load_eject) {
        // The host locked the medium in: the drive would refuse the eject after the chain had
        // spun the disc down. Refused before anything is sent, the disc left as it is.
        if (!(CURRENT_DRIVE(adapter)->drive_flags & DRIVE_FLAG_REMOVAL_ALLOWED)) {
            fail_request(adapter, unit, request, ERR_REMOVAL_PREVENTED,
                         KOVA_COMPLETER(start_stop_unit_cmd));
            return;
        }
        do_spin_down(adapter, unit);  // the eject chain completes the request
        return;
    } else if (CURRENT_DRIVE(adapter)->audio_status == AUDIO_PLAYING) {
        r = stop_audio_play(adapter, unit);  // the disc keeps spinning
    } else {
        r = spin_down(adapter, unit);
    }
    if (r != 0) {
        fail_request(adapter, unit, request, ERR_HARDWARE, KOVA_COMPLETER(start_stop_unit_cmd));
        return;
    }
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS,
                     KOVA_COMPLETER(start_stop_unit_cmd));
}

// Each step of the eject chain sends one drive command and names the next step as the
// routine to run on its good result; a bad result fails the request through the default
// failure routine with ERR_HARDWARE.
static BOOLEAN send_eject_step(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR opcode,
                               KOVA_ROUTINE next) {
    unit->cmd.length = 1;
    unit->cmd.opcode = opcode;
    unit->failure_code = ERR_HARDWARE;
    EnableResultReadyInterrupt(adapter);
    unit->on_success = next;
    return send_cmd(adapter, unit, &unit->cmd);
}

VOID do_spin_down(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    if (CURRENT_DRIVE(adapter)->audio_status == AUDIO_PLAYING) {
        stop_audio_play(adapter, unit);
    }
    if (!send_eject_step(adapter, unit, DRV_SPIN_DOWN, do_eject_disc)) {
        cmd_failed_completion(adapter, unit, ERR_HARDWARE, KOVA_COMPLETER(do_spin_down));
    }
}

// The two later steps run as success routines, while every drive is still masked by the
// interrupt routine: each ends by giving the drives their enables back (this drive what it now
// needs, the other drive what it had), so a read on the other drive is not left masked.
namespace {

VOID eject_after_spin_down(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                           PSCSI_REQUEST_BLOCK request) {
    (void)request;
    if (!send_eject_step(adapter, unit, DRV_EJECT, eject_done)) {
        cmd_failed_completion(adapter, unit, ERR_HARDWARE, KOVA_COMPLETER(do_eject_disc));
    }
}

VOID finish_eject(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    // The host asked for the disc to go: a medium change noted on the way is no surprise to
    // report afterwards.
    drive->attention_state = ATTN_STATE_NORMAL;
    set_disc_state(drive, DISC_UNKNOWN);
    drive->toc_valid = 0;
    request->ScsiStatus = SCSISTAT_GOOD;
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(eject_done));
}

}  // namespace

BOOLEAN NTAPI do_eject_disc(PVOID HwDeviceExtension) {
    return finish_result(HwDeviceExtension, eject_after_spin_down);
}

BOOLEAN NTAPI eject_done(PVOID HwDeviceExtension) {
    return finish_result(HwDeviceExtension, finish_eject);
}
