// Request intake and dispatch: the port driver's StartIo entry, the address checks, routing
// by SRB function, the opcode table with its shared checks, and REQUEST SENSE.
#include "kova.h"

// Entry 0 serves every opcode that is not in the table; entries 1 to 20 are sorted by opcode
// for the binary search.
const COMMAND_ENTRY lookup_table[LOOKUP_TABLE_ENTRIES] = {
    // opcode, handler, clear_sense, check_ready, required_state, may_bring_up,
    // allowed_during_audio, audio_error
    {0xFF, unsupported_cmd, 0, 0, DISC_UNKNOWN, 0, 0, ERR_NOT_READY},
    {0x00, test_unit_ready_cmd, 1, 0, DISC_UNKNOWN, 0, 1, ERR_NOT_READY},
    {0x01, rezero_unit_cmd, 1, 1, DISC_TOC_READY, 1, 0, ERR_NOT_READY},
    {0x03, request_sense_cmd, 0, 0, DISC_UNKNOWN, 0, 1, ERR_NOT_READY},
    {0x08, read_cmd, 1, 1, DISC_TOC_READY, 1, 0, ERR_NOT_READY},
    {0x0B, seek_cmd, 1, 1, DISC_TOC_READY, 1, 0, ERR_NOT_READY},
    {0x12, inquiry_cmd, 1, 0, DISC_UNKNOWN, 0, 1, ERR_NOT_READY},
    // The mode commands run while audio plays: a player reads and sets the volume then.
    {0x15, mode_select_cmd, 1, 0, DISC_UNKNOWN, 0, 1, ERR_NOT_READY},
    {0x1A, mode_sense_cmd, 1, 0, DISC_UNKNOWN, 0, 1, ERR_NOT_READY},
    {0x1B, start_stop_unit_cmd, 1, 0, DISC_UNKNOWN, 0, 1, ERR_NOT_READY},
    {0x1E, prevent_allow_medium_removal_cmd, 1, 0, DISC_UNKNOWN, 0, 1, ERR_NOT_READY},
    {0x25, read_cd_rom_capacity_cmd, 1, 1, DISC_TOC_READY, 1, 1, ERR_NOT_READY},
    {0x28, read_cmd, 1, 1, DISC_TOC_READY, 1, 0, ERR_NOT_READY},
    {0x2B, seek_cmd, 1, 1, DISC_TOC_READY, 1, 0, ERR_NOT_READY},
    {0x42, read_sub_channel_cmd, 1, 1, DISC_TOC_READY, 1, 1, ERR_NOT_READY},
    {0x43, read_toc_cmd, 1, 1, DISC_TOC_READY, 1, 1, ERR_NOT_READY},
    {0x44, read_header_cmd, 1, 1, DISC_SPINNING, 0, 1, ERR_NOT_READY},
    {0x45, play_audio_cmd, 1, 1, DISC_TOC_READY, 1, 1, ERR_NOT_READY},
    {0x47, play_audio_msf_cmd, 1, 1, DISC_TOC_READY, 1, 1, ERR_NOT_READY},
    {0x4B, pause_resume_cmd, 1, 1, DISC_TOC_READY, 1, 1, ERR_HARDWARE},
    // MMC's STOP PLAY/SCAN: ends a play (or a pause); with nothing playing there is nothing
    // to do, disc or not.
    {0x4E, stop_play_scan_cmd, 1, 0, DISC_UNKNOWN, 0, 1, ERR_NOT_READY},
};

#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_INQUIRY 0x12
#define REQUEST_SENSE_ALLOCATION_BYTE 4

// SCSI-2 audio status qualifiers, reported with sense key NO SENSE.
#define ASCQ_AUDIO_PLAYING 0x11
#define ASCQ_AUDIO_PAUSED 0x12
#define ASCQ_AUDIO_COMPLETED 0x13
#define ASCQ_NO_AUDIO_STATUS 0x15

// Completing a request: its status, the routine that completed it, the unit idle again, and
// the request handed back. After this the driver never touches the request again.
VOID complete_request(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request,
                      UCHAR srb_status, const void* completer) {
    request->SrbStatus = srb_status;
    unit->last_completer = completer;
    unit->current_srb = NULL;
    ScsiPortNotification(RequestComplete, adapter, request);
}

// Failing a request with an error code: sense data for the code, CHECK CONDITION, ERROR.
VOID fail_request(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request,
                  USHORT code, const void* completer) {
    setup_sense_data(adapter, unit, code);
    request->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    complete_request(adapter, unit, request, SRB_STATUS_ERROR, completer);
}

namespace {

// A request refused before it became the unit's: only its status is set.
VOID refuse_request(ADAPTER_EXTENSION* adapter, PSCSI_REQUEST_BLOCK request, UCHAR srb_status) {
    request->SrbStatus = srb_status;
    ScsiPortNotification(RequestComplete, adapter, request);
}

}  // namespace

BOOLEAN NTAPI KOVAStartIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK request) {
    ADAPTER_EXTENSION* adapter = (ADAPTER_EXTENSION*)HwDeviceExtension;
    UNIT_EXTENSION* unit = (UNIT_EXTENSION*)ScsiPortGetLogicalUnit(adapter, request->PathId,
                                                                   request->TargetId, request->Lun);
    if (unit == NULL) {
        refuse_request(adapter, request, SRB_STATUS_NO_DEVICE);
    } else if (!validDevice(adapter, unit, request)) {
        refuse_request(adapter, request, request->SrbStatus);
    } else {
        adapter->path_id = request->PathId;
        adapter->current_drive = request->TargetId;
        request->ScsiStatus = SCSISTAT_GOOD;

        if (unit->current_srb != NULL) {
            unit->previous_srb = unit->current_srb;
        }
        unit->current_srb = request;

        DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
        if (drive->initialized == 0 && !initialize_drive(adapter, unit)) {
            complete_request(adapter, unit, request, SRB_STATUS_NO_DEVICE,
                             KOVA_COMPLETER(KOVAStartIo));
        } else if (unit->current_srb == request) {
            // Until a handler asks for more, this drive interrupts only for attention.
            drive->irq_mask = IRQ_ATTENTION;
            ScsiPortWritePortUchar(CURRENT_PORT(adapter, CONTROL_REG), drive->irq_mask);

            switch (request->Function) {
                case SRB_FUNCTION_EXECUTE_SCSI:
                    ExecuteKOVAcommand(adapter, unit, request);
                    break;
                case SRB_FUNCTION_ABORT_COMMAND:
                    AbortKOVA(adapter, unit, request);
                    break;
                case SRB_FUNCTION_RESET_BUS:
                    ResetKOVAbus(adapter, unit, request);
                    break;
                case SRB_FUNCTION_RESET_DEVICE:
                    ResetKOVAdevice(adapter, unit, request);
                    break;
                default:
                    NonSupportedSrbFunction(adapter, unit, request);
                    break;
            }
        }
    }
    ScsiPortNotification(NextRequest, adapter);
    return TRUE;
}

BOOLEAN validDevice(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    (void)unit;
    if (request->PathId != 0) {
        request->SrbStatus = SRB_STATUS_INVALID_PATH_ID;
        return FALSE;
    }
    if (request->Lun != 0) {
        request->SrbStatus = SRB_STATUS_INVALID_LUN;
        return FALSE;
    }
    if (request->TargetId >= adapter->drive_count || request->TargetId >= KOVA_MAX_DRIVES) {
        request->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
        return FALSE;
    }
    return TRUE;
}

VOID ExecuteKOVAcommand(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                        PSCSI_REQUEST_BLOCK request) {
    UCHAR opcode = request->Cdb[0];
    LONG index = find_cmd(&lookup_table[1], opcode, LOOKUP_TABLE_ENTRIES - 1) + 1;
    const COMMAND_ENTRY* entry = &lookup_table[index];

    if (index != 0) {
        USHORT reject = ERR_NONE;
        if (media_changed_attn_code(adapter, unit) && opcode != SCSIOP_REQUEST_SENSE &&
            opcode != SCSIOP_INQUIRY) {
            reject = unit_attention_code(adapter);
        } else if (entry->check_ready && !entry->may_bring_up &&
                   CURRENT_DRIVE(adapter)->disc_state < DISC_TOC_READY) {
            // A drive that said it holds no disc has no medium to be ready.
            reject =
                CURRENT_DRIVE(adapter)->disc_state == DISC_ABSENT ? ERR_NO_MEDIUM : ERR_NOT_READY;
        }
        if (reject != ERR_NONE) {
            // The change is reported once: the host is told now, so it is no longer pending.
            setup_sense_data(adapter, unit, reject);
            clr_media_changed_attn_code(adapter, unit);
            request->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            complete_request(adapter, unit, request, SRB_STATUS_ERROR,
                             KOVA_COMPLETER(ExecuteKOVAcommand));
            return;
        }

        if (entry->clear_sense) {
            clear_sense_data(adapter, unit);
        }

        USHORT code = cmd_state_ok(adapter, unit, entry);
        if (code != ERR_NONE) {
            if (code == ERR_MEDIUM_CHANGED || code == ERR_RESET_OCCURRED) {
                clr_media_changed_attn_code(adapter, unit);  // reported now
            }
            fail_request(adapter, unit, request, code, KOVA_COMPLETER(ExecuteKOVAcommand));
            return;
        }
    }

    unit->on_failure = report_result_codes_no_retry;
    unit->on_success = cmd_operation_done;
    unit->result_ptr = &unit->result;
    entry->handler(adapter, unit, request);
}

LONG find_cmd(const COMMAND_ENTRY* table, UCHAR opcode, LONG count) {
    LONG low = 0;
    LONG high = count - 1;
    while (low <= high) {
        LONG middle = (low + high) / 2;
        UCHAR candidate = table[middle].opcode;
        if (opcode < candidate) {
            high = middle - 1;
        } else if (opcode > candidate) {
            low = middle + 1;
        } else {
            return middle;
        }
    }
    return -1;
}

VOID NonSupportedSrbFunction(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                             PSCSI_REQUEST_BLOCK request) {
    complete_request(adapter, unit, request, SRB_STATUS_BAD_FUNCTION,
                     KOVA_COMPLETER(NonSupportedSrbFunction));
}

VOID unsupported_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                     PSCSI_REQUEST_BLOCK request) {
    fail_request(adapter, unit, request, ERR_INVALID_OPCODE, KOVA_COMPLETER(unsupported_cmd));
}

VOID request_sense_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                       PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    unit->data_ptr = (PUCHAR)request->DataBuffer;
    // The unit's sense data starts zero-filled; before any command has formatted it, it is
    // plain NO SENSE data in fixed format.
    if (unit->sense[0] == 0) {
        clear_sense_data(adapter, unit);
    }

    // With no error pending, the qualifier carries the audio play status.
    if (unit->sense[2] == 0 && unit->sense[12] == 0 && unit->sense[13] == 0) {
        switch (drive->audio_status) {
            case AUDIO_PLAYING:
                unit->sense[13] = ASCQ_AUDIO_PLAYING;
                break;
            case AUDIO_PAUSED:
                unit->sense[13] = ASCQ_AUDIO_PAUSED;
                break;
            case AUDIO_COMPLETED:
                // Completion is reported once.
                unit->sense[13] = ASCQ_AUDIO_COMPLETED;
                drive->audio_status = AUDIO_NONE;
                break;
            default:
                unit->sense[13] = ASCQ_NO_AUDIO_STATUS;
                break;
        }
    }

    ULONG length = request->Cdb[REQUEST_SENSE_ALLOCATION_BYTE];
    if (length > SENSE_DATA_SIZE) {
        length = SENSE_DATA_SIZE;
    }
    if (length > request->DataTransferLength) {
        length = request->DataTransferLength;
    }
    if (length > 0 && unit->data_ptr != NULL) {
        copy_bytes(unit->data_ptr, unit->sense, length);
    }

    clear_sense_data(adapter, unit);
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(request_sense_cmd));
}
