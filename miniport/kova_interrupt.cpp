// Interrupt service and the deferred work it hands off. The drives share one interrupt line:
// the interrupt routine finds the drive and the enabled event that raised it, handles an
// attention at once, and leaves sector data and results to KOVAGetData and KOVACompleteIo,
// which the port driver runs later with system interrupts on. Until they hand the drives'
// enables back (ReEnableAllKOVAInterrupts through CallDisableInterrupts, or a completion
// routine that ends the same way) every drive's CONTROL_REG stays 0, so the interrupt
// routine cannot come in while they work.
#include "kova.h"

namespace {

// Lowest drive with the flag set, cleared and made current; FALSE when none has it.
BOOLEAN take_pending(ADAPTER_EXTENSION* adapter, UCHAR* flags) {
    UCHAR count = drive_count_of(adapter);
    for (UCHAR d = 0; d < count; d++) {
        if (flags[d]) {
            flags[d] = 0;
            adapter->current_drive = d;
            return TRUE;
        }
    }
    return FALSE;
}

VOID hand_back_enables(ADAPTER_EXTENSION* adapter) {
    ScsiPortNotification(CallDisableInterrupts, adapter, ReEnableAllKOVAInterrupts);
}

// The current drive's request has ended (or there is none): attention only for it.
VOID hand_back_attention_only(ADAPTER_EXTENSION* adapter) {
    adapter->saved_irq_mask[adapter->current_drive] = IRQ_ATTENTION;
    CURRENT_DRIVE(adapter)->irq_mask = IRQ_ATTENTION;
    hand_back_enables(adapter);
}

// Deferred work handed over by an earlier call has not run yet: every drive is masked for it
// and its enables are saved to be handed back.
BOOLEAN enables_held(const ADAPTER_EXTENSION* adapter, UCHAR count) {
    for (UCHAR d = 0; d < count; d++) {
        if (adapter->data_ready_pending[d] || adapter->result_ready_pending[d])
            return TRUE;
    }
    return FALSE;
}

}  // namespace

BOOLEAN NTAPI KOVAInterrupt(PVOID HwDeviceExtension) {
    ADAPTER_EXTENSION* adapter = static_cast<ADAPTER_EXTENSION*>(HwDeviceExtension);
    UCHAR count = drive_count_of(adapter);
    if (count == 0)
        return FALSE;
    // An edge raised by the other drive while the last call was masking the drives comes in
    // again at once. The enables read now are the masks, not the enables; taking them as the
    // saved ones (or writing them back) would leave both drives masked for good.
    if (enables_held(adapter, count))
        return FALSE;

    for (UCHAR d = 0; d < count; d++) {
        adapter->current_drive = d;
        adapter->saved_irq_mask[d] = static_cast<UCHAR>(
            ScsiPortReadPortUchar(CURRENT_PORT(adapter, STATUS_REG)) & ST_IRQ_ENABLES);
    }
    DisableAllKOVAInterrupts(adapter);

    if (adapter->next_irq_drive >= count)
        adapter->next_irq_drive = 0;
    UCHAR first = adapter->next_irq_drive;
    UCHAR d = first;
    BOOLEAN served = FALSE;
    BOOLEAN reenable = TRUE;
    do {
        adapter->current_drive = d;
        UCHAR status = ScsiPortReadPortUchar(CURRENT_PORT(adapter, STATUS_REG));
        UCHAR events = static_cast<UCHAR>(status & (adapter->saved_irq_mask[d] >> 3) & 0x07);
        if (events & ST_ATTENTION) {
            // An attention that outlasts the service bound would raise the latched line again
            // as soon as the enables are written back, and nothing else would ever run. The
            // drive's attention interrupt stays off until its next request is taken in.
            if (handle_attention(adapter)) {
                adapter->saved_irq_mask[d] &= static_cast<UCHAR>(~IRQ_ATTENTION);
            }
            served = TRUE;
        } else if (events & ST_DATA_READY) {
            adapter->data_ready_pending[d] = 1;
            ScsiPortNotification(CallEnableInterrupts, adapter, KOVAGetData);
            served = TRUE;
            reenable = FALSE;
        } else if (events & ST_RESULT_READY) {
            adapter->result_ready_pending[d] = 1;
            ScsiPortNotification(CallEnableInterrupts, adapter, KOVACompleteIo);
            served = TRUE;
            reenable = FALSE;
        }
        if (served)
            break;
        d = static_cast<UCHAR>((d + 1) % count);
    } while (d != first);

    adapter->next_irq_drive = static_cast<UCHAR>((first + 1) % count);
    if (reenable)
        ReEnableAllKOVAInterrupts(adapter);
    return served;
}

BOOLEAN NTAPI KOVAGetData(PVOID HwDeviceExtension) {
    ADAPTER_EXTENSION* adapter = static_cast<ADAPTER_EXTENSION*>(HwDeviceExtension);
    if (!take_pending(adapter, adapter->data_ready_pending)) {
        hand_back_enables(adapter);
        return TRUE;
    }
    UNIT_EXTENSION* unit = waiting_unit(adapter);
    // Without a request there is nowhere the data may go: the buffer of a request that was
    // aborted or handed back belongs to the port driver again.
    if (unit == NULL) {
        hand_back_attention_only(adapter);
        return TRUE;
    }

    LONG r = get_data(adapter, unit);
    if (r == GET_DATA_FAILED) {
        fail_unit_request(adapter, unit, ERR_READ_FAILED, KOVA_COMPLETER(KOVAGetData));
        hand_back_attention_only(adapter);
        return TRUE;
    }
    if (r == GET_DATA_PENDING) {
        hand_back_enables(adapter);  // data and result ready stay enabled as captured
        return TRUE;
    }

    // The data phase is over.
    if (unit->phase_done == 1) {
        if (unit->block_count != 0) {
            // The good result came first and the drive stopped short: retry the read.
            adapter->saved_irq_mask[adapter->current_drive] = IRQ_ATTENTION;
            CURRENT_DRIVE(adapter)->irq_mask = IRQ_ATTENTION;
            ScsiPortNotification(CallDisableInterrupts, adapter, read_retry);
            return TRUE;
        }
        unit->current_srb->ScsiStatus = SCSISTAT_GOOD;
        complete_unit_request(adapter, unit, SRB_STATUS_SUCCESS, KOVA_COMPLETER(KOVAGetData));
        hand_back_attention_only(adapter);
        return TRUE;
    }
    unit->phase_done = 1;
    adapter->saved_irq_mask[adapter->current_drive] = IRQ_ATTENTION | IRQ_RESULT_READY;
    hand_back_enables(adapter);
    return TRUE;
}

BOOLEAN NTAPI KOVACompleteIo(PVOID HwDeviceExtension) {
    ADAPTER_EXTENSION* adapter = static_cast<ADAPTER_EXTENSION*>(HwDeviceExtension);
    if (!take_pending(adapter, adapter->result_ready_pending)) {
        hand_back_enables(adapter);
        return TRUE;
    }
    UCHAR d = adapter->current_drive;
    UNIT_EXTENSION* unit = waiting_unit(adapter);
    if (unit == NULL) {
        // Nobody waits for this result; its enable stays off until the next command.
        hand_back_attention_only(adapter);
        return TRUE;
    }

    PUCHAR result = result_of(unit)->bytes;
    result[0] = 0xFF;
    result[1] = 0xFF;
    BOOLEAN good = read_result(adapter, unit, result, DRIVE_RESULT_SIZE);

    adapter->saved_irq_mask[d] = IRQ_ATTENTION;
    CURRENT_DRIVE(adapter)->irq_mask = IRQ_ATTENTION;

    KOVA_ROUTINE next;
    if (good && (result[0] & 0xF0) == 0) {
        next = unit->on_success != NULL ? unit->on_success : cmd_operation_done;
    } else {
        next = unit->on_failure != NULL ? unit->on_failure : report_result_codes_no_retry;
    }
    ScsiPortNotification(CallDisableInterrupts, adapter, next);
    return TRUE;
}
