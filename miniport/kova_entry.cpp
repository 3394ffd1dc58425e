// The image's entry point: registers the driver's routines and record sizes with the port
// driver, which then looks for adapters through KOVAFindAdapter. Drives are set up at their
// first request, so adapter initialisation has nothing to do.
#include "kova.h"

extern "C" NTSTATUS NTAPI DriverEntry(PVOID DriverObject, PVOID RegistryPath) {
    return (NTSTATUS)KOVAEntry(DriverObject, RegistryPath);
}

ULONG KOVAEntry(PVOID DriverObject, PVOID RegistryPath) {
    HW_INITIALIZATION_DATA data = {};
    data.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
    data.AdapterInterfaceType = Isa;
    data.HwInitialize = KOVAHwInitialize;
    data.HwStartIo = KOVAStartIo;
    data.HwInterrupt = KOVAInterrupt;
    data.HwFindAdapter = KOVAFindAdapter;
    data.HwResetBus = KOVAResetBus;
    data.HwDmaStarted = NULL;
    data.HwAdapterState = KOVAAdapterState;
    data.DeviceExtensionSize = sizeof(ADAPTER_EXTENSION);
    data.SpecificLuExtensionSize = sizeof(UNIT_EXTENSION);
    data.SrbExtensionSize = 0;
    data.NumberOfAccessRanges = 1;
    data.MapBuffers = TRUE;
    data.NeedPhysicalAddresses = FALSE;
    data.TaggedQueuing = FALSE;
    data.AutoRequestSense = FALSE;
    data.MultipleRequestPerLu = FALSE;
    data.ReceiveEvent = FALSE;

    // The index of the next candidate port; the port driver hands it to every KOVAFindAdapter
    // call made during ScsiPortInitialize, so later calls continue down the list.
    ULONG context = 0;
    ULONG status = ScsiPortInitialize(DriverObject, RegistryPath, &data, &context);
    // A failure (no adapter found, an interrupt that cannot be connected) goes back to NT as
    // it is, so NT logs it and unloads the driver; a success above 3 still reads as 3.
    if ((LONG)status < 0 || status <= 3)
        return status;
    return 3;
}

BOOLEAN NTAPI KOVAHwInitialize(PVOID HwDeviceExtension) {
    (void)HwDeviceExtension;
    return TRUE;
}

BOOLEAN NTAPI KOVAAdapterState(PVOID HwDeviceExtension, PVOID Context, BOOLEAN SaveState) {
    (void)HwDeviceExtension;
    (void)Context;
    (void)SaveState;
    return TRUE;
}
