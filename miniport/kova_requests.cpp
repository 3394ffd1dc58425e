// Which unit a drive's work serves, and how its request ends. The routines the port driver
// runs later (interrupt, deferred and result routines, resets) are handed only the adapter:
// they find the unit of the drive they work on here. Every answer is stored, and every request
// completed or failed, through the routines here; every result routine opens and ends as
// finish_result does.
#include "kova.h"

UCHAR drive_count_of(const ADAPTER_EXTENSION* adapter) {
    UCHAR count = adapter->drive_count;
    return count > KOVA_MAX_DRIVES ? KOVA_MAX_DRIVES : count;
}

UNIT_EXTENSION* unit_of_drive(ADAPTER_EXTENSION* adapter, UCHAR path, UCHAR drive) {
    return static_cast<UNIT_EXTENSION*>(ScsiPortGetLogicalUnit(adapter, path, drive, 0));
}

UNIT_EXTENSION* current_unit(ADAPTER_EXTENSION* adapter) {
    return unit_of_drive(adapter, adapter->path_id, adapter->current_drive);
}

UNIT_EXTENSION* waiting_unit(ADAPTER_EXTENSION* adapter) {
    UNIT_EXTENSION* unit = current_unit(adapter);
    return unit != NULL && unit->current_srb != NULL ? unit : NULL;
}

DRIVE_RESULT* result_of(UNIT_EXTENSION* unit) {
    if (unit->result_ptr == NULL)
        unit->result_ptr = &unit->result;
    return unit->result_ptr;
}

VOID store_answer(UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request, const UCHAR* answer,
                  ULONG size, ULONG allocation) {
    ULONG length = allocation < size ? allocation : size;
    if (length > request->DataTransferLength) {
        length = request->DataTransferLength;
    }
    unit->data_ptr = (PUCHAR)request->DataBuffer;
    if (unit->data_ptr != NULL) {
        copy_bytes(unit->data_ptr, answer, length);
    }
}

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

VOID complete_unit_request(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR srb_status,
                           const void* completer) {
    if (unit->current_srb != NULL)
        complete_request(adapter, unit, unit->current_srb, srb_status, completer);
}

VOID fail_unit_request(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT code,
                       const void* completer) {
    if (unit->current_srb != NULL)
        fail_request(adapter, unit, unit->current_srb, code, completer);
}

VOID reenable_drives(ADAPTER_EXTENSION* adapter) {
    adapter->saved_irq_mask[adapter->current_drive] = CURRENT_DRIVE(adapter)->irq_mask;
    ReEnableAllKOVAInterrupts(adapter);
}

BOOLEAN finish_result(PVOID HwDeviceExtension, RESULT_STEP step) {
    ADAPTER_EXTENSION* adapter = static_cast<ADAPTER_EXTENSION*>(HwDeviceExtension);
    UNIT_EXTENSION* unit = waiting_unit(adapter);
    if (unit != NULL)
        step(adapter, unit, unit->current_srb);
    reenable_drives(adapter);
    return TRUE;
}
