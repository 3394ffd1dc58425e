// Finding the adapter. The port driver calls KOVAFindAdapter once per adapter, and again while
// it answers Again. Three ways in:
//  - the port driver supplies an I/O range: probe there, use it;
//  - the argument string names a base: trust it (waking and programming a host sound card);
//  - otherwise probe the candidate ports, one adapter per call, continuing where the last
//    call stopped (the index lives in the context the port driver hands back).
// Discovery sends no drive command; the only drive I/O is the probe handshake.
#include "kova.h"

const ULONG AdapterAddresses[ADAPTER_ADDRESS_ENTRIES] = {
    0x340, 0x230, 0x330, 0x350, 0x360, 0x250, 0x348, 0x320, 0,
};

// The argument string carries an unmapped port number in drive_port[0] until the named-base
// path maps it; these convert between the two forms.
static PUCHAR port_as_address(ULONG port) {
    return (PUCHAR)(__UINTPTR_TYPE__)port;
}
static ULONG address_as_port(PUCHAR address) {
    return (ULONG)(__UINTPTR_TYPE__)address;
}

// A failed mapping comes back as all ones. (A null base is valid: on x86 the I/O space maps
// one to one, so port 0 maps to address 0.)
static BOOLEAN mapping_failed(PVOID base) {
    __UINTPTR_TYPE__ value = (__UINTPTR_TYPE__)base;
    return value == ~(__UINTPTR_TYPE__)0 || value == 0xFFFFFFFFu;
}

static PUCHAR map_io_space(ADAPTER_EXTENSION* adapter, PPORT_CONFIGURATION_INFORMATION config,
                           ULONG bytes) {
    return (PUCHAR)ScsiPortGetDeviceBase(adapter, config->AdapterInterfaceType,
                                         config->SystemIoBusNumber,
                                         ScsiPortConvertUlongToPhysicalAddress(0), bytes, TRUE);
}

static VOID set_drive_ports(ADAPTER_EXTENSION* adapter, PUCHAR io_base) {
    adapter->io_base = io_base;
    for (ULONG i = 0; i < KOVA_MAX_DRIVES; ++i)
        adapter->drive_port[i] = io_base + 4 * i;
}

static VOID describe_range(PPORT_CONFIGURATION_INFORMATION config, ULONG port, ULONG drive_count) {
    ACCESS_RANGE* range = &(*config->AccessRanges)[0];
    range->RangeStart = ScsiPortConvertUlongToPhysicalAddress(port);
    range->RangeLength = drive_count * 4;
    range->RangeInMemory = FALSE;
}

static VOID fill_port_configuration(PPORT_CONFIGURATION_INFORMATION config) {
    config->NumberOfBuses = 1;
    config->InitiatorBusId[0] = 7;
    config->InterruptMode = Latched;
    config->MaximumTransferLength = 0xC000;
    config->ScatterGather = FALSE;
    config->Master = FALSE;
}

static VOID set_defaults(ADAPTER_EXTENSION* adapter) {
    adapter->current_drive = 0;
    adapter->drive_count = 1;
    adapter->spin_mode = DEFAULT_SPIN_MODE;
    adapter->adapter_type = ADAPTER_PLAIN;
    for (ULONG i = 0; i < KOVA_MAX_DRIVES; ++i) {
        adapter->drive_port[i] = NULL;
        adapter->drive[i].buffer_offset = DEFAULT_BUFFER_OFFSET;
    }
}

static VOID apply_argument_string(ADAPTER_EXTENSION* adapter, const CHAR* text,
                                  PPORT_CONFIGURATION_INFORMATION config) {
    ULONG id;
    ULONG value;
    const CHAR* p = text;
    while ((p = ParseToken(p, &id)) != NULL) {
        switch (id) {
            case TOKEN_IRQ:
                p = ParseDecValue(p, &value);
                config->BusInterruptLevel = value;
                config->BusInterruptVector = value;
                break;
            case TOKEN_BASE:
                p = ParseHexValue(p, &value);
                adapter->drive_port[0] = port_as_address(value);
                adapter->drive_port[1] = port_as_address(value + 4);
                break;
            case TOKEN_DRIVES:
                p = ParseDecValue(p, &value);
                if (value == 1 || value == 2)
                    adapter->drive_count = (UCHAR)value;
                break;
            case TOKEN_DMA:
                p = ParseDecValue(p, &value);
                break;
            case TOKEN_SPIN:
                p = ParseDecValue(p, &value);
                if (value == 1 || value == 2)
                    adapter->spin_mode = (USHORT)value;
                break;
            case TOKEN_ADAPTER:
                p = ParseDecValue(p, &value);
                adapter->adapter_type = value;
                break;
            case TOKEN_OFFSET:
                p = ParseDecValue(p, &value);
                for (ULONG i = 0; i < KOVA_MAX_DRIVES; ++i) {
                    adapter->drive[i].buffer_offset = (SHORT)(USHORT)(value & 0xFFFF);
                }
                break;
            default:
                break;
        }
        // A value parser returns null only for an empty rest, which ends the string anyway.
        if (p == NULL)
            break;
    }
}

// The port driver's own range: probe drive 0 there, take the drive count from the length.
static ULONG find_at_port_driver_range(ADAPTER_EXTENSION* adapter,
                                       PPORT_CONFIGURATION_INFORMATION config, ULONG start,
                                       ULONG length, PBOOLEAN Again) {
    *Again = FALSE;
    PUCHAR base = map_io_space(adapter, config, PROBE_MAPPING_BYTES);
    // Nothing was mapped, so there is nothing to release.
    if (mapping_failed(base))
        return SP_RETURN_NOT_FOUND;

    adapter->current_drive = 0;
    set_drive_ports(adapter, base + start);
    if (!check_for_drive(adapter, NULL)) {
        ScsiPortFreeDeviceBase(adapter, base);
        return SP_RETURN_NOT_FOUND;
    }

    adapter->spin_mode = DEFAULT_SPIN_MODE;
    adapter->adapter_type = ADAPTER_PLAIN;
    for (ULONG i = 0; i < KOVA_MAX_DRIVES; ++i) {
        adapter->drive[i].buffer_offset = DEFAULT_BUFFER_OFFSET;
    }
    // The records hold two drives; drive 0 answered, so there is at least one.
    ULONG count = length / 4;
    if (count > KOVA_MAX_DRIVES)
        count = KOVA_MAX_DRIVES;
    if (count == 0)
        count = 1;
    adapter->drive_count = (UCHAR)count;

    fill_port_configuration(config);
    return SP_RETURN_FOUND;
}

ULONG NTAPI KOVAFindAdapter(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation,
                            PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                            PBOOLEAN Again) {
    (void)BusInformation;
    ADAPTER_EXTENSION* adapter = (ADAPTER_EXTENSION*)HwDeviceExtension;

    const ACCESS_RANGE* range = &(*ConfigInfo->AccessRanges)[0];
    ULONG range_start = range->RangeStart.u.LowPart;
    if (range_start != 0 && range->RangeLength != 0) {
        return find_at_port_driver_range(adapter, ConfigInfo, range_start, range->RangeLength,
                                         Again);
    }

    set_defaults(adapter);
    ConfigInfo->BusInterruptLevel = DEFAULT_INTERRUPT_LEVEL;
    ConfigInfo->BusInterruptVector = DEFAULT_INTERRUPT_LEVEL;
    if (ArgumentString != NULL)
        apply_argument_string(adapter, ArgumentString, ConfigInfo);

    ULONG status;
    if (adapter->drive_port[0] == NULL) {
        status = KOVADetermineInstalled(adapter, ConfigInfo, (PULONG)HwContext, Again);
    } else {
        status = KOVASetupInstalled(adapter, ConfigInfo, (PULONG)HwContext, Again);
    }
    if (status == SP_RETURN_FOUND)
        fill_port_configuration(ConfigInfo);
    return status;
}

ULONG KOVADetermineInstalled(ADAPTER_EXTENSION* adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                             PULONG HwContext, PBOOLEAN Again) {
    PUCHAR base = map_io_space(adapter, ConfigInfo, PROBE_MAPPING_BYTES);
    if (mapping_failed(base))
        return SP_RETURN_ERROR;

    adapter->current_drive = 0;
    while (*HwContext < ADAPTER_ADDRESS_ENTRIES && AdapterAddresses[*HwContext] != 0) {
        ULONG candidate = AdapterAddresses[*HwContext];
        *HwContext += 1;

        set_drive_ports(adapter, base + candidate);
        if (!check_for_drive(adapter, NULL))
            continue;

        // A second drive answers the same handshake four ports higher.
        adapter->current_drive = 1;
        BOOLEAN second = check_for_drive(adapter, NULL);
        adapter->current_drive = 0;
        adapter->drive_count = second ? 2 : 1;

        *Again = TRUE;
        describe_range(ConfigInfo, candidate, adapter->drive_count);
        return SP_RETURN_FOUND;
    }

    *Again = FALSE;
    *HwContext = 0;
    ScsiPortFreeDeviceBase(adapter, base);
    return SP_RETURN_NOT_FOUND;
}

ULONG KOVASetupInstalled(ADAPTER_EXTENSION* adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                         PULONG HwContext, PBOOLEAN Again) {
    (void)HwContext;
    ULONG port = address_as_port(adapter->drive_port[0]);
    *Again = FALSE;

    // A block that does not fit in the I/O space would be reached outside the mapping.
    if (port + 4 * (ULONG)adapter->drive_count > NAMED_BASE_MAPPING_BYTES ||
        port > NAMED_BASE_MAPPING_BYTES) {
        return SP_RETURN_BAD_CONFIG;
    }
    // A sound card told to raise a level it has no line for would never interrupt: every
    // request that waits for the drive would time out. Refused before the card is touched.
    if (!board_raises_level(adapter->adapter_type, ConfigInfo->BusInterruptLevel)) {
        return SP_RETURN_BAD_CONFIG;
    }

    PUCHAR base = map_io_space(adapter, ConfigInfo, NAMED_BASE_MAPPING_BYTES);
    if (mapping_failed(base))
        return SP_RETURN_ERROR;
    set_drive_ports(adapter, base + port);

    if (adapter->adapter_type == ADAPTER_ECHO_SPEECH) {
        if (!init_echo_speech_board(adapter, base, port, ConfigInfo)) {
            ScsiPortFreeDeviceBase(adapter, base);
            return SP_RETURN_ERROR;
        }
    } else if (adapter->adapter_type == ADAPTER_MEDIA_VISION) {
        if (!init_media_vision_board(adapter, base, port, ConfigInfo)) {
            ScsiPortFreeDeviceBase(adapter, base);
            return SP_RETURN_ERROR;
        }
        port += MV_DRIVE_OFFSET;
        set_drive_ports(adapter, base + port);
    }

    describe_range(ConfigInfo, port, adapter->drive_count);
    return SP_RETURN_FOUND;
}
