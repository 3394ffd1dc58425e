// Completion routines: what happens to a request once the drive has answered the command it
// was waiting on, and the retry of a failed read. The result routines run through
// CallDisableInterrupts, serialised with the interrupt routine, while every drive is still
// masked; each ends by giving the drives their interrupt enables back, so a request
// outstanding on the other drive is never left waiting behind a mask taken for this one.
#include "kova.h"

namespace {

#define SCSIOP_PLAY_AUDIO10 0x45
#define SCSIOP_PLAY_AUDIO_MSF 0x47
#define SCSIOP_PAUSE_RESUME 0x4B

// A request that starts audio: a play (or its seek of no length) or a resume.
BOOLEAN is_play_request(const SCSI_REQUEST_BLOCK* request) {
    const UCHAR opcode = request->Cdb[0];
    return opcode == SCSIOP_PLAY_AUDIO10 || opcode == SCSIOP_PLAY_AUDIO_MSF ||
           (opcode == SCSIOP_PAUSE_RESUME && (request->Cdb[8] & 0x01) != 0);
}

// What a drive's refusal says to the host, where it names the host's mistake rather than a
// failure of the drive: a locked medium, a play into a data track, a play range the disc
// does not hold; or a disc the drive has just spun down by itself (its inactivity timer ran
// out as the command came), which is a unit not ready: the next command spins it up. Anything
// else is the command's own failure code.
USHORT drive_refusal_code(UCHAR opcode, UCHAR drive_code, USHORT failure_code) {
    const BOOLEAN play = opcode == SCSIOP_PLAY_AUDIO10 || opcode == SCSIOP_PLAY_AUDIO_MSF ||
                         opcode == SCSIOP_PAUSE_RESUME;
    switch (drive_code) {
        case DRV_ERR_REMOVAL_PREVENTED:
            return ERR_REMOVAL_PREVENTED;
        case DRV_ERR_DISC_STOPPED:
            return ERR_NOT_READY;
        case DRV_ERR_NOT_AUDIO_TRACK:
            return play ? ERR_ILLEGAL_TRACK_MODE : failure_code;
        case DRV_ERR_AUDIO_ADDRESS:
            if (!play)
                return failure_code;
            return opcode == SCSIOP_PLAY_AUDIO10 ? ERR_ADDRESS_RANGE : ERR_INVALID_FIELD;
        case DRV_ERR_BAD_PARAMETER:
            return play ? ERR_INVALID_FIELD : failure_code;
        default:
            return failure_code;
    }
}

// A good result: the request is done.
VOID finish_command(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    request->ScsiStatus = SCSISTAT_GOOD;
    complete_unit_request(adapter, unit, SRB_STATUS_SUCCESS, KOVA_COMPLETER(cmd_operation_done));
}

// A bad result, or none: the request fails with what the drive's refusal says, or with its own
// failure code.
VOID report_failure(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    const UCHAR* result = result_of(unit)->bytes;
    const UCHAR* cdb = request->Cdb;
    const BOOLEAN play = is_play_request(request);
    USHORT code = unit->failure_code;
    if (result[0] == DRV_ERROR_STATUS) {
        if (result[1] == DRV_ERR_DISC_STOPPED) {
            set_disc_state(drive, DISC_STOPPED);
        } else if (!play && (result[1] & 0xF0) == DRV_ERR_AUDIO_FIRST) {
            drive->audio_status = AUDIO_COMPLETED;
        }
        if (play) {
            // The drive refused the play: nothing plays and nothing has completed.
            clear_play(drive);
        }
        code = drive_refusal_code(cdb[0], result[1], code);
    }
    fail_unit_request(adapter, unit, code, KOVA_COMPLETER(report_result_codes_no_retry));
}

// A failed read: sent again from its first block while retries are left and the disc is still
// there, else failed.
VOID retry_read(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    const UCHAR* result = result_of(unit)->bytes;
    USHORT failure = ERR_NONE;

    if (result[0] == DRV_ERROR_STATUS && result[1] == DRV_ERR_DISC_LOST) {
        set_disc_state(drive, DISC_UNKNOWN);
        drive->attention_state = ATTN_STATE_NOT_READY;
        drive->toc_valid = 0;
        failure = ERR_NOT_READY;
    } else if (result[0] == DRV_ERROR_STATUS && result[1] == DRV_ERR_ILLEGAL_MODE) {
        failure = ERR_ILLEGAL_TRACK_MODE;
    } else {
        unit->retries_left--;
        if (unit->retries_left <= 0) {
            failure = unit->failure_code;
        } else {
            BOOLEAN spin_again = (unit->retries_left & 1) != 0;
            // From the third retry on the drive reads at single speed.
            if (unit->retries_left == 2 && adapter->spin_mode == 2 &&
                (drive->drive_flags & DRIVE_FLAG_DOUBLE_SPEED)) {
                drive->drive_flags &= static_cast<UCHAR>(~DRIVE_FLAG_DOUBLE_SPEED);
                send_new_parms(adapter, unit, PARM_DRIVE_FLAGS, &drive->drive_flags, NULL);
            }
            if (spin_again) {
                save_drive_setup(adapter, unit);
                spin_up(adapter, unit);
                ScsiPortStallExecution(250000);
                handle_attention(adapter);
            }
            update_disc_state(adapter, unit);
            LONG index = find_cmd(&lookup_table[1], 0x28, LOOKUP_TABLE_ENTRIES - 1) + 1;
            if (index <= 0 || cmd_state_ok(adapter, unit, &lookup_table[index]) != ERR_NONE) {
                failure = unit->failure_code;
            } else {
                if (spin_again)
                    restore_drive_setup(adapter, unit);
                // Send the whole range again from its first block.
                read_cdb_range(request, &unit->start_lba, &unit->block_count);
                unit->data_ptr = static_cast<PUCHAR>(request->DataBuffer);
                issue_read_cmd(adapter, unit);
                return;
            }
        }
    }
    fail_unit_request(adapter, unit, failure, KOVA_COMPLETER(read_retry));
}

// A read's good result: the read is done once its last block is in as well.
VOID finish_read(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    request->ScsiStatus = SCSISTAT_GOOD;
    request->SrbStatus = SRB_STATUS_SUCCESS;
    if (unit->phase_done != 1) {
        // The result came before the last block: keep taking data, nothing more to answer.
        unit->phase_done = 1;
        CURRENT_DRIVE(adapter)->irq_mask = IRQ_ATTENTION | IRQ_DATA_READY;
        return;
    }
    if (unit->block_count != 0) {
        // A good result although blocks never arrived: the buffer is not filled, so this
        // is a failed read, not a success.
        retry_read(adapter, unit, request);
        return;
    }
    complete_unit_request(adapter, unit, SRB_STATUS_SUCCESS, KOVA_COMPLETER(KOVACompleteIo));
}

}  // namespace

BOOLEAN NTAPI cmd_operation_done(PVOID HwDeviceExtension) {
    return finish_result(HwDeviceExtension, finish_command);
}

BOOLEAN NTAPI report_result_codes_no_retry(PVOID HwDeviceExtension) {
    return finish_result(HwDeviceExtension, report_failure);
}

BOOLEAN NTAPI read_operation_done(PVOID HwDeviceExtension) {
    return finish_result(HwDeviceExtension, finish_read);
}

BOOLEAN NTAPI read_retry(PVOID HwDeviceExtension) {
    return finish_result(HwDeviceExtension, retry_read);
}

VOID cmd_failed_completion(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT code,
                           const void* routine) {
    fail_unit_request(adapter, unit, code, routine);
    EnableAttnInterruptOnly(adapter);
}
