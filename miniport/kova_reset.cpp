// Bus reset, device reset and abort. Each recovers a drive the same way: reset it, wait for
// it to come back, spin it up, put back the settings it had and have it read the table of
// contents again. They run serialised with the interrupt routine and wait on the drive there.
#include "kova.h"

namespace {

#define SCSIOP_READ6 0x08
#define SCSIOP_READ10 0x28

// Deferred work taken for the drive before its reset refers to a command that is gone.
VOID drop_pending_work(ADAPTER_EXTENSION* adapter) {
    adapter->data_ready_pending[adapter->current_drive] = 0;
    adapter->result_ready_pending[adapter->current_drive] = 0;
}

// Recovery of the current drive; outcomes are not looked at: a drive that does not come back
// is found by the next request's state gate.
VOID recover_drive(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    adapter->saved_irq_mask[adapter->current_drive] = IRQ_ATTENTION;
    CURRENT_DRIVE(adapter)->irq_mask = IRQ_ATTENTION;
    drop_pending_work(adapter);
    save_drive_setup(adapter, unit);
    reset_drive(adapter, unit);
    drive_reset_delay(adapter, unit);
    spin_up(adapter, unit);
    restore_drive_setup(adapter, unit);
    end_play_after_reset(adapter);
    read_current_toc(adapter, unit, 0);
}

// After the port driver has handed every outstanding request back, the units must not keep
// pointers to them: a late data or result routine would otherwise complete one again.
VOID forget_handed_back(ADAPTER_EXTENSION* adapter, UCHAR path, PSCSI_REQUEST_BLOCK keep) {
    UCHAR count = drive_count_of(adapter);
    for (UCHAR d = 0; d < count; d++) {
        UNIT_EXTENSION* unit = unit_of_drive(adapter, path, d);
        if (unit == NULL)
            continue;
        unit->previous_srb = NULL;
        if (unit->current_srb != keep)
            unit->current_srb = NULL;
    }
}

// An abort that fails leaves the request it did not name as it was. Intake moved that request
// aside and set its drive to attention only, so it becomes current again with the enables it
// is waiting on: data and result while blocks are still to come, otherwise the result.
VOID resume_outstanding(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    PSCSI_REQUEST_BLOCK outstanding = unit->previous_srb;
    if (outstanding == NULL)
        return;
    unit->previous_srb = NULL;
    unit->current_srb = outstanding;
    if (unit->on_success == read_operation_done && unit->block_count != 0) {
        EnableDataandReadyInterrupt(adapter);
    } else {
        EnableResultReadyInterrupt(adapter);
    }
}

// What an aborted request has moved into its buffer: for a read, the whole blocks of the
// current send (a block cut short is not one of them), never more than the buffer; for
// anything else nothing, as its answer is built only when its result comes.
ULONG moved_bytes(const DRIVE_INFO* drive, const UNIT_EXTENSION* unit,
                  const SCSI_REQUEST_BLOCK* victim) {
    if (victim->Function != SRB_FUNCTION_EXECUTE_SCSI ||
        (victim->Cdb[0] != SCSIOP_READ6 && victim->Cdb[0] != SCSIOP_READ10)) {
        return 0;
    }
    ULONG start;
    ULONG blocks;
    read_cdb_range(victim, &start, &blocks);
    ULONG whole = blocks > unit->block_count ? blocks - unit->block_count : 0;
    ULONG size = read_block_size(drive);
    ULONG limit = victim->DataTransferLength / size;
    return (whole < limit ? whole : limit) * size;
}

}  // namespace

BOOLEAN NTAPI KOVAResetBus(PVOID HwDeviceExtension, ULONG PathId) {
    ADAPTER_EXTENSION* adapter = static_cast<ADAPTER_EXTENSION*>(HwDeviceExtension);
    UCHAR path = static_cast<UCHAR>(PathId);
    UCHAR previous = adapter->current_drive;
    UCHAR count = drive_count_of(adapter);
    for (UCHAR d = 0; d < count; d++) {
        adapter->current_drive = d;
        UNIT_EXTENSION* unit = unit_of_drive(adapter, path, d);
        if (unit != NULL) {
            recover_drive(adapter, unit);
        } else {
            drop_pending_work(adapter);
            CURRENT_DRIVE(adapter)->reset_pending = 1;
            ScsiPortWritePortUchar(CURRENT_PORT(adapter, CONTROL_REG), CTL_RESET);
            drive_reset_delay(adapter, NULL);
        }
    }
    adapter->current_drive = previous;
    ScsiPortCompleteRequest(adapter, path, 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    forget_handed_back(adapter, path, NULL);
    return TRUE;
}

VOID ResetKOVAbus(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    UCHAR previous = adapter->current_drive;
    UCHAR count = drive_count_of(adapter);
    for (UCHAR d = 0; d < count; d++) {
        adapter->current_drive = d;
        UNIT_EXTENSION* drive_unit = unit_of_drive(adapter, adapter->path_id, d);
        if (drive_unit != NULL) {
            recover_drive(adapter, drive_unit);
        } else {
            drop_pending_work(adapter);
            ScsiPortWritePortUchar(CURRENT_PORT(adapter, CONTROL_REG), CTL_RESET);
        }
    }
    adapter->current_drive = previous;
    ScsiPortCompleteRequest(adapter, adapter->path_id, 0xFF, 0xFF, SRB_STATUS_BUS_RESET);
    forget_handed_back(adapter, adapter->path_id, request);
    if (unit->current_srb == request) {
        complete_unit_request(adapter, unit, SRB_STATUS_SUCCESS, KOVA_COMPLETER(ResetKOVAbus));
    }
}

VOID ResetKOVAdevice(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                     PSCSI_REQUEST_BLOCK request) {
    (void)request;
    recover_drive(adapter, unit);
    // The reset ended whatever the drive was doing for the request intake moved aside; hand
    // it back now rather than leave it to the port driver's time-out and a reset of the bus.
    PSCSI_REQUEST_BLOCK ended = unit->previous_srb;
    if (ended != NULL) {
        unit->previous_srb = NULL;
        ended->SrbStatus = SRB_STATUS_BUS_RESET;
        ScsiPortNotification(RequestComplete, adapter, ended);
    }
    complete_unit_request(adapter, unit, SRB_STATUS_SUCCESS, KOVA_COMPLETER(ResetKOVAdevice));
}

VOID AbortKOVA(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    PSCSI_REQUEST_BLOCK victim = request->NextSrb;
    if (victim == NULL || unit->previous_srb != victim) {
        complete_unit_request(adapter, unit, SRB_STATUS_ABORT_FAILED, KOVA_COMPLETER(AbortKOVA));
        resume_outstanding(adapter, unit);
        return;
    }
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);

    // Cancel: only the blocks actually moved count as transferred.
    EnableAttnInterruptOnly(adapter);
    drop_pending_work(adapter);
    unit->phase_done = 0;
    victim->SrbStatus = SRB_STATUS_ABORTED;
    victim->DataTransferLength = moved_bytes(drive, unit, victim);
    unit->previous_srb = NULL;
    ScsiPortNotification(RequestComplete, adapter, victim);

    // Reset and restore, at single speed for the next few reads; the medium stays locked if
    // the host locked it.
    adapter->saved_irq_mask[adapter->current_drive] = 0;
    drive->irq_mask = IRQ_ATTENTION;
    drive->drive_flags =
        static_cast<UCHAR>(DRIVE_FLAG_ALWAYS | (drive->drive_flags & DRIVE_FLAG_REMOVAL_ALLOWED));
    save_drive_setup(adapter, unit);
    drive->reset_pending = 1;
    ScsiPortWritePortUchar(CURRENT_PORT(adapter, CONTROL_REG),
                           static_cast<UCHAR>(drive->irq_mask | CTL_RESET));
    set_disc_state(drive, DISC_STOPPED);
    drive->audio_status = AUDIO_NONE;
    drive->speed_countdown = 5;
    drive_reset_delay(adapter, unit);
    adapter->saved_irq_mask[adapter->current_drive] = IRQ_ATTENTION;
    ScsiPortWritePortUchar(CURRENT_PORT(adapter, CONTROL_REG), drive->irq_mask);
    spin_up(adapter, unit);
    restore_drive_setup(adapter, unit);
    end_play_after_reset(adapter);
    read_current_toc(adapter, unit, 0);

    complete_unit_request(adapter, unit, SRB_STATUS_SUCCESS, KOVA_COMPLETER(AbortKOVA));
}
