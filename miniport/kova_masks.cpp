// The drive's interrupt enables. CONTROL_REG cannot be read back, so each drive's irq_mask
// records the enables last written; every control write of the drive link ORs it in, so the
// enables survive the one-shot actions. The mask is stored before it is written so that any
// later action write already carries the new enables.
#include "kova.h"

namespace {

VOID write_irq_mask(ADAPTER_EXTENSION* adapter, UCHAR mask) {
    CURRENT_DRIVE(adapter)->irq_mask = mask;
    ScsiPortWritePortUchar(CURRENT_PORT(adapter, CONTROL_REG), mask);
}

}  // namespace

BOOLEAN NTAPI DisableAllKOVAInterrupts(PVOID HwDeviceExtension) {
    ADAPTER_EXTENSION* adapter = (ADAPTER_EXTENSION*)HwDeviceExtension;
    UCHAR current = adapter->current_drive;
    for (UCHAR d = 0; d < drive_count_of(adapter); d++) {
        adapter->current_drive = d;
        write_irq_mask(adapter, 0);
    }
    adapter->current_drive = current;
    return TRUE;
}

BOOLEAN NTAPI ReEnableAllKOVAInterrupts(PVOID HwDeviceExtension) {
    ADAPTER_EXTENSION* adapter = (ADAPTER_EXTENSION*)HwDeviceExtension;
    UCHAR current = adapter->current_drive;
    for (UCHAR d = 0; d < drive_count_of(adapter); d++) {
        adapter->current_drive = d;
        write_irq_mask(adapter, adapter->saved_irq_mask[d]);
    }
    adapter->current_drive = current;
    return TRUE;
}

VOID EnableAttnInterruptOnly(ADAPTER_EXTENSION* adapter) {
    write_irq_mask(adapter, IRQ_ATTENTION);
}

VOID EnableResultReadyInterrupt(ADAPTER_EXTENSION* adapter) {
    write_irq_mask(adapter, (UCHAR)(CURRENT_DRIVE(adapter)->irq_mask | IRQ_RESULT_READY));
}

VOID EnableDataandReadyInterrupt(ADAPTER_EXTENSION* adapter) {
    write_irq_mask(adapter,
                   (UCHAR)(CURRENT_DRIVE(adapter)->irq_mask | IRQ_RESULT_READY | IRQ_DATA_READY));
}
