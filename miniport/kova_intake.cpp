// Request intake and dispatch: the port driver's StartIo entry, the address checks, routing
// by SRB function, the opcode table with its shared checks, and REQUEST SENSE.
#include "kova.h"

// Entry 0 serves every opcode that is not in the table; entries 1 to 20 are sorted by opcode
// for the binary search.
const COMMAND_ENTRY lookup_table[LOOKUP_TABLE_ENTRIES] = {
    // Every opcode that is not below.
    {.opcode = 0xFF,
     .handler = unsupported_cmd,
     .clear_sense = 0,
     .check_ready = 0,
     .required_state = DISC_UNKNOWN,
     .may_bring_up = 0,
     .allowed_during_audio = 0,
     .audio_error = ERR_NOT_READY},
    // TEST UNIT READY
    {.opcode = 0x00,
     .handler = test_unit_ready_cmd,
     .clear_sense = 1,
     .check_ready = 0,
     .required_state = DISC_UNKNOWN,
     .may_bring_up = 0,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // REZERO UNIT
    {.opcode = 0x01,
     .handler = rezero_unit_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 0,
     .audio_error = ERR_NOT_READY},
    // REQUEST SENSE
    {.opcode = 0x03,
     .handler = request_sense_cmd,
     .clear_sense = 0,
     .check_ready = 0,
     .required_state = DISC_UNKNOWN,
     .may_bring_up = 0,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // READ(6)
    {.opcode = 0x08,
     .handler = read_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 0,
     .audio_error = ERR_NOT_READY},
    // SEEK(6)
    {.opcode = 0x0B,
     .handler = seek_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 0,
     .audio_error = ERR_NOT_READY},
    // INQUIRY
    {.opcode = 0x12,
     .handler = inquiry_cmd,
     .clear_sense = 1,
     .check_ready = 0,
     .required_state = DISC_UNKNOWN,
     .may_bring_up = 0,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // MODE SELECT(6). The mode commands run while audio plays: a player reads and sets the
    // volume then.
    {.opcode = 0x15,
     .handler = mode_select_cmd,
     .clear_sense = 1,
     .check_ready = 0,
     .required_state = DISC_UNKNOWN,
     .may_bring_up = 0,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // MODE SENSE(6)
    {.opcode = 0x1A,
     .handler = mode_sense_cmd,
     .clear_sense = 1,
     .check_ready = 0,
     .required_state = DISC_UNKNOWN,
     .may_bring_up = 0,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // START STOP UNIT
    {.opcode = 0x1B,
     .handler = start_stop_unit_cmd,
     .clear_sense = 1,
     .check_ready = 0,
     .required_state = DISC_UNKNOWN,
     .may_bring_up = 0,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // PREVENT ALLOW MEDIUM REMOVAL
    {.opcode = 0x1E,
     .handler = prevent_allow_medium_removal_cmd,
     .clear_sense = 1,
     .check_ready = 0,
     .required_state = DISC_UNKNOWN,
     .may_bring_up = 0,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // READ CAPACITY
    {.opcode = 0x25,
     .handler = read_cd_rom_capacity_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // READ(10)
    {.opcode = 0x28,
     .handler = read_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 0,
     .audio_error = ERR_NOT_READY},
    // SEEK(10)
    {.opcode = 0x2B,
     .handler = seek_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 0,
     .audio_error = ERR_NOT_READY},
    // READ SUB-CHANNEL
    {.opcode = 0x42,
     .handler = read_sub_channel_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // READ TOC
    {.opcode = 0x43,
     .handler = read_toc_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // READ HEADER
    {.opcode = 0x44,
     .handler = read_header_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_SPINNING,
     .may_bring_up = 0,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // PLAY AUDIO(10)
    {.opcode = 0x45,
     .handler = play_audio_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // PLAY AUDIO MSF
    {.opcode = 0x47,
     .handler = play_audio_msf_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
    // PAUSE/RESUME
    {.opcode = 0x4B,
     .handler = pause_resume_cmd,
     .clear_sense = 1,
     .check_ready = 1,
     .required_state = DISC_TOC_READY,
     .may_bring_up = 1,
     .allowed_during_audio = 1,
     .audio_error = ERR_HARDWARE},
    // STOP PLAY/SCAN (MMC): ends a play (or a pause); with nothing playing there is nothing
    // to do, disc or not.
    {.opcode = 0x4E,
     .handler = stop_play_scan_cmd,
     .clear_sense = 1,
     .check_ready = 0,
     .required_state = DISC_UNKNOWN,
     .may_bring_up = 0,
     .allowed_during_audio = 1,
     .audio_error = ERR_NOT_READY},
};

// Named apart from the table because ExecuteKOVAcommand lets these two opcodes past a pending
// medium change.
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_INQUIRY 0x12
#define REQUEST_SENSE_ALLOCATION_BYTE 4

namespace {

// A request refused before it became the unit's: only its status is set.
VOID refuse_request(ADAPTER_EXTENSION* adapter, PSCSI_REQUEST_BLOCK request, UCHAR srb_status) {
    // The status goes in first, because RequestComplete hands the request back to the port driver
    // and it may not be touched afterwards.
    request->SrbStatus = srb_status;
    ScsiPortNotification(RequestComplete, adapter, request);
}

}  // namespace

// Takes in one request: checks its address, makes it the unit's current one, brings the drive up
// if needed, then routes it by SRB function. Refusals travel in SrbStatus, so the return value is
// TRUE on each path.
BOOLEAN NTAPI KOVAStartIo(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK request) {
    ADAPTER_EXTENSION* adapter = (ADAPTER_EXTENSION*)HwDeviceExtension;
    // The result is NULL when the port driver keeps no unit for this address, so it is tested
    // before anything uses it.
    UNIT_EXTENSION* unit = (UNIT_EXTENSION*)ScsiPortGetLogicalUnit(adapter, request->PathId,
                                                                   request->TargetId, request->Lun);
    if (unit == NULL) {
        refuse_request(adapter, request, SRB_STATUS_NO_DEVICE);
    } else if (!validDevice(adapter, unit, request)) {
        // validDevice has already stored the exact reason in SrbStatus; it is passed through
        // unchanged.
        refuse_request(adapter, request, request->SrbStatus);
    } else {
        // CURRENT_DRIVE and CURRENT_PORT work on the drive in current_drive, so this must be set
        // before either is used below. The target ID doubles as the drive index.
        adapter->path_id = request->PathId;
        adapter->current_drive = request->TargetId;
        request->ScsiStatus = SCSISTAT_GOOD;

        // An abort or reset arrives as a request of its own while another may still be current.
        // The displaced one is kept in previous_srb; with none current, previous_srb keeps its old
        // value.
        if (unit->current_srb != NULL) {
            unit->previous_srb = unit->current_srb;
        }
        unit->current_srb = request;

        DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
        // The drive is initialized on demand, only while its initialized field is 0. The next
        // branch tests current_srb again, so a request that stopped being current during
        // initialization is not dispatched.
        if (drive->initialized == 0 && !initialize_drive(adapter, unit)) {
            // The request is already the unit's, so it ends through complete_request and not
            // through refuse_request.
            complete_request(adapter, unit, request, SRB_STATUS_NO_DEVICE,
                             KOVA_COMPLETER(KOVAStartIo));
        } else if (unit->current_srb == request) {
            // Until a handler asks for more, this drive interrupts only for attention.
            drive->irq_mask = IRQ_ATTENTION;
            // This also turns the attention interrupt back on after KOVAInterrupt left it off for
            // an attention that would not go away.
            ScsiPortWritePortUchar(CURRENT_PORT(adapter, CONTROL_REG), drive->irq_mask);

            // Only EXECUTE_SCSI goes through the opcode table, so aborts and resets are not held
            // up by its medium and state checks.
            switch (request->Function) {
                case SRB_FUNCTION_EXECUTE_SCSI:
                    // The command may still be under way on return; the interrupt side then ends
                    // it later.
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
    // Sent on each path, refusals included; without it the port driver would not start another
    // request. It does not ask for a second request to a unit that is still busy.
    ScsiPortNotification(NextRequest, adapter);
    return TRUE;
}

// Checks path, then LUN, then target, and writes SrbStatus only for the first one that fails. With
// drive_count 2, targets 0 and 1 pass and target 2 gets SRB_STATUS_INVALID_TARGET_ID.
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
    // The target ID becomes an index into per-drive arrays such as saved_irq_mask, hence the fixed
    // limit besides the count of drives.
    if (request->TargetId >= adapter->drive_count || request->TargetId >= KOVA_MAX_DRIVES) {
        request->SrbStatus = SRB_STATUS_INVALID_TARGET_ID;
        return FALSE;
    }
    return TRUE;
}

// Looks up the opcode, applies the checks its table entry asks for, and calls the handler only if
// none of them rejects the command.
VOID ExecuteKOVAcommand(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                        PSCSI_REQUEST_BLOCK request) {
    UCHAR opcode = request->Cdb[0];
    // The search skips entry 0, and adding 1 turns its result into a table index. INQUIRY (0x12)
    // is found at 5 and gives entry 6; opcode 0x02 gives -1 and so entry 0.
    LONG index = find_cmd(&lookup_table[1], opcode, LOOKUP_TABLE_ENTRIES - 1) + 1;
    const COMMAND_ENTRY* entry = &lookup_table[index];

    // An opcode served by entry 0 skips the checks, so a pending medium change is neither reported
    // nor cleared by it.
    if (index != 0) {
        USHORT reject = ERR_NONE;
        // A pending change takes precedence over the readiness test. In the table only READ HEADER
        // checks readiness without being allowed to bring the disc up, so the second test concerns
        // that command alone; the others leave it to cmd_state_ok.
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
            // In the not-ready case no change was pending, or the first test would have caught it,
            // so no notice is lost here.
            clr_media_changed_attn_code(adapter, unit);
            // Check condition tells the host that sense data is waiting. Returning before the
            // clear_sense step keeps that data for REQUEST SENSE.
            request->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            complete_request(adapter, unit, request, SRB_STATUS_ERROR,
                             KOVA_COMPLETER(ExecuteKOVAcommand));
            return;
        }

        // Old sense is dropped before cmd_state_ok, so a failure found there is not wiped. REQUEST
        // SENSE has clear_sense 0 because the old sense is what it must return.
        if (entry->clear_sense) {
            clear_sense_data(adapter, unit);
        }

        USHORT code = cmd_state_ok(adapter, unit, entry);
        if (code != ERR_NONE) {
            // These two codes are themselves the notice of the change; left pending, it would
            // reject the next command as well. Other codes leave the flag alone.
            if (code == ERR_MEDIUM_CHANGED || code == ERR_RESET_OCCURRED) {
                clr_media_changed_attn_code(adapter, unit);  // reported now
            }
            fail_request(adapter, unit, request, code, KOVA_COMPLETER(ExecuteKOVAcommand));
            return;
        }
    }

    // KOVACompleteIo picks its next routine from these fields. They are reset before each handler
    // so that none left by an earlier command is run; a handler that needs other routines sets
    // them itself.
    unit->on_failure = report_result_codes_no_retry;
    unit->on_success = cmd_operation_done;
    unit->result_ptr = &unit->result;
    // The handler may already have completed the request, so nothing after this call may use it.
    entry->handler(adapter, unit, request);
}

// Binary search over `count` entries in ascending opcode order; an entry out of order could be
// missed. Returns the index within `table`, or -1. For 0x43 among the 20 entries, middle is 9
// (0x1E), then 14, which matches.
LONG find_cmd(const COMMAND_ENTRY* table, UCHAR opcode, LONG count) {
    LONG low = 0;
    // An empty table gives -1 here, so the loop is skipped and the result is "not found"; this
    // needs a signed type.
    LONG high = count - 1;
    while (low <= high) {
        LONG middle = (low + high) / 2;
        UCHAR candidate = table[middle].opcode;
        if (opcode < candidate) {
            // The middle entry is left out of the remaining range on either side, so the range
            // shrinks each time and the loop ends.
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
    // No sense data is set up here: the request carried no SCSI command that sense could describe.
    complete_request(adapter, unit, request, SRB_STATUS_BAD_FUNCTION,
                     KOVA_COMPLETER(NonSupportedSrbFunction));
}

// Handler of entry 0. It runs without the table's checks, so an unknown opcode is answered as
// invalid whatever the state of the disc.
VOID unsupported_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                     PSCSI_REQUEST_BLOCK request) {
    fail_request(adapter, unit, request, ERR_INVALID_OPCODE, KOVA_COMPLETER(unsupported_cmd));
}

// Returns the unit's sense data and then clears it, so an error is reported once.
VOID request_sense_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                       PSCSI_REQUEST_BLOCK request) {
    // The unit's sense data starts zero-filled; before any command has formatted it, it is
    // plain NO SENSE data in fixed format.
    if (unit->sense[SENSE_RESPONSE_BYTE] == 0) {
        clear_sense_data(adapter, unit);
    }

    // With no error pending, the qualifier carries the audio play status.
    if (unit->sense[SENSE_KEY_BYTE] == 0 && unit->sense[SENSE_ASC_BYTE] == 0 &&
        unit->sense[SENSE_ASCQ_BYTE] == 0) {
        // The status is written into the unit's own sense bytes, but the clearing below removes it
        // again, so it cannot pass for an error later. A pending error keeps its own qualifier.
        unit->sense[SENSE_ASCQ_BYTE] = report_audio_status(CURRENT_DRIVE(adapter));
    }

    // The allocation length limits how much is copied, so the host may receive only the first part
    // of the sense data.
    store_answer(unit, request, unit->sense, SENSE_DATA_SIZE,
                 request->Cdb[REQUEST_SENSE_ALLOCATION_BYTE]);

    // This must follow store_answer, which copies from the same bytes.
    clear_sense_data(adapter, unit);
    // The command succeeds even when the data it returns describes an error, since that error
    // belongs to an earlier command.
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS, KOVA_COMPLETER(request_sense_cmd));
}
