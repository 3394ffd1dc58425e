// The Windows NT SCSI port driver interface as a miniport sees it: the basic types, the SCSI
// request block, the registration and configuration records, and the ScsiPort* services.
// Written from the platform's published i386 layouts; on i386 every size and offset is
// checked below. On the host build the same declarations are served by platform/.
#pragma once

#if defined(__i386__) || defined(_M_IX86)
// Set to 1 only when the compiler targets i386. It selects the stdcall spelling below and turns on
// the layout checks at the end, whose numbers hold only with 4-byte pointers.
#define KOVA_I386 1
#if defined(__GNUC__)
// With stdcall the callee pops its own arguments, so caller and callee must agree. A callback
// defined without NTAPI would leave the i386 stack unbalanced after the port driver calls it.
#define NTAPI __attribute__((__stdcall__))
#else
#define NTAPI __stdcall
#endif
#else
// Here NTAPI expands to nothing. Pointers may be 8 bytes wide, so the structures can be larger
// than on i386 and no code may rely on the i386 offsets.
#define KOVA_I386 0
#define NTAPI
#endif

#ifndef NULL
// A plain integer zero. It converts to a null pointer where the parameter type is known, but
// through the variable arguments of ScsiPortNotification it travels as an int.
#define NULL 0
#endif

#define IN
#define OUT
#define OPTIONAL

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef char CCHAR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
typedef int LONG;  // 32 bits on every target we build for
// Unsigned arithmetic wraps modulo 2^32 instead of being undefined. hsg_to_disc_red relies on this
// when it adds 150 to an LBA as ULONG and then converts back to LONG.
typedef unsigned int ULONG;
typedef ULONG* PULONG;
typedef long long LONGLONG;
// One byte wide, so storing a wider masked value keeps only its low 8 bits: 0x100 would become 0,
// that is FALSE. Compare with != 0 before storing such a test.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef CHAR* PCHAR;
typedef LONG NTSTATUS;

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4, "NT LONG is 32 bits");
static_assert(sizeof(USHORT) == 2 && sizeof(UCHAR) == 1, "NT integer widths");

#define TRUE 1
#define FALSE 0

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    // Overlays both halves. On a little-endian machine a QuadPart of 0x100000002 reads back as
    // LowPart 2 and HighPart 1.
    LONGLONG QuadPart;
} LARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef PHYSICAL_ADDRESS SCSI_PHYSICAL_ADDRESS;

typedef enum _INTERFACE_TYPE {
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
} INTERFACE_TYPE;

typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;

typedef enum _DMA_WIDTH { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2 } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3 } DMA_SPEED;

// --- SCSI request block ------------------------------------------------------------------

typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    // Holds a completion code in the low six bits plus two flag bits on top, so compare it through
    // SRB_STATUS() and not directly.
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    // Number of bytes of Cdb in use, which can't exceed the 16 that the array holds.
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    // Byte count of DataBuffer. request_buffer_end adds it to the buffer's base to get the limit
    // for sector data; bytes that would land at or past that limit are still read from the port
    // but dropped.
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    // May be null, for example when nothing is transferred. request_buffer_end then returns NULL,
    // and the transfer code stores nothing.
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    // Per-request storage for the miniport, sized by the SrbExtensionSize given at registration.
    PVOID SrbExtension;
    ULONG QueueSortKey;
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

// SRB functions
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15

// SRB status
#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
// This and the next value are flags that are added to a status code, not codes of their own.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips both flags and leaves the code: 0xC4 & ~0xC0 gives 0x04, SRB_STATUS_ERROR, even though
// the queue is frozen and sense data is valid.
#define SRB_STATUS(status) ((status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN))

// SRB flags
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero can't be tested with &. A request moves no data when both direction bits are clear.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both bits together, 0xC0, so a test for SRB_FLAGS_DATA_IN alone also matches a request of
// unspecified direction.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)

// SCSI status bytes
#define SCSISTAT_GOOD 0x00
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28

// --- Registration and configuration --------------------------------------------------------

typedef struct _ACCESS_RANGE {
    SCSI_PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    // TRUE means memory space, the opposite sense of the InIoSpace argument of
    // ScsiPortGetDeviceBase, so the value must be inverted when passed on.
    BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

typedef struct _PORT_CONFIGURATION_INFORMATION {
    ULONG Length;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    KINTERRUPT_MODE InterruptMode;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG DmaChannel;
    ULONG DmaPort;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    // Pointer to an array of unknown bound, so it must be dereferenced before indexing:
    // (*AccessRanges)[0] is the first range. Valid indexes stay below NumberOfAccessRanges.
    ACCESS_RANGE (*AccessRanges)[];
    PVOID Reserved;
    UCHAR NumberOfBuses;
    // One entry per bus. The byte-sized fields run without padding from here: the array fills
    // offsets 65 to 72, ScatterGather sits at 73 and MapBuffers, eight flags later, at 81.
    CCHAR InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN AtdiskPrimaryClaimed;
    BOOLEAN AtdiskSecondaryClaimed;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    BOOLEAN MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    BOOLEAN RealModeInitialized;
    BOOLEAN BufferAccessScsiPortControlled;
    UCHAR MaximumNumberOfTargets;
    // Fills offsets 90 and 91 so that SlotNumber starts on the 4-byte boundary at 92.
    UCHAR ReservedUchars[2];
    ULONG SlotNumber;
    ULONG BusInterruptLevel2;
    ULONG BusInterruptVector2;
    KINTERRUPT_MODE InterruptMode2;
    ULONG DmaChannel2;
    ULONG DmaPort2;
    DMA_WIDTH DmaWidth2;
    DMA_SPEED DmaSpeed2;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// ~0 is the int -1, and the cast makes it 0xFFFFFFFF. A separate marker is needed because 0 is a
// legal interrupt level or DMA channel.
#define SP_UNINITIALIZED_VALUE ((ULONG)~0)

// Results of PHW_FIND_ADAPTER. Compare them by value: the two failure codes are nonzero as well,
// so a plain truth test would take an error for a found adapter.
#define SP_RETURN_NOT_FOUND 0
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

typedef BOOLEAN(NTAPI* PHW_INITIALIZE)(PVOID DeviceExtension);
typedef BOOLEAN(NTAPI* PHW_STARTIO)(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
// Also the form of the routines handed over with CallEnableInterrupts and
// CallDisableInterrupts: one argument, the device extension.
typedef BOOLEAN(NTAPI* PHW_INTERRUPT)(PVOID DeviceExtension);
// Reaches the port driver through the variable arguments of a RequestTimerCall notification, where
// the compiler can't check its type or calling convention.
typedef VOID(NTAPI* PHW_TIMER)(PVOID DeviceExtension);
typedef VOID(NTAPI* PHW_DMA_STARTED)(PVOID DeviceExtension);
// ConfigInfo goes both ways: the port driver presets it and the routine completes it. Setting
// *Again to TRUE asks for another call to look for a further adapter.
typedef ULONG(NTAPI* PHW_FIND_ADAPTER)(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation,
                                       PCHAR ArgumentString,
                                       PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again);
typedef BOOLEAN(NTAPI* PHW_RESET_BUS)(PVOID DeviceExtension, ULONG PathId);
typedef BOOLEAN(NTAPI* PHW_ADAPTER_STATE)(PVOID DeviceExtension, PVOID Context, BOOLEAN SaveState);

typedef struct _HW_INITIALIZATION_DATA {
    // Must be the size of this structure, 76 bytes on i386, since the port driver checks it. Clear
    // the whole record before filling it, so that optional callbacks left out are null.
    ULONG HwInitializationDataSize;
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_DMA_STARTED HwDmaStarted;
    PHW_ADAPTER_STATE HwAdapterState;
    // The port driver allocates this many bytes per adapter and passes their address as the first
    // argument of the callbacks; the services take the same pointer back as HwDeviceExtension.
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    PVOID Reserved;
    BOOLEAN MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    USHORT VendorIdLength;
    PVOID VendorId;
    // Takes offsets 68 and 69, so DeviceIdLength falls at 70 and the DeviceId pointer is aligned
    // at 72.
    USHORT ReservedUshort;
    USHORT DeviceIdLength;
    PVOID DeviceId;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

typedef enum _SCSI_NOTIFICATION_TYPE {
    // The type decides which further arguments must follow: RequestComplete takes the SRB,
    // NextLuRequest the path, target and unit, RequestTimerCall a routine and a delay in
    // microseconds.
    RequestComplete = 0,
    NextRequest = 1,
    NextLuRequest = 2,
    ResetDetected = 3,
    CallDisableInterrupts = 4,
    CallEnableInterrupts = 5,
    RequestTimerCall = 6,
} SCSI_NOTIFICATION_TYPE;

// --- Port driver services ------------------------------------------------------------------
// The driver calls no other service. ScsiPortNotification takes a variable argument list
// and so uses the C calling convention; everything else is NTAPI.

extern "C" {
// Returns an NTSTATUS carried in a ULONG, so 0 is success and a nonzero value is not a sign that
// it worked.
ULONG NTAPI ScsiPortInitialize(PVOID Argument1, PVOID Argument2,
                               PHW_INITIALIZATION_DATA HwInitializationData, PVOID HwContext);
// Gives the address to use with the port routines below, or NULL if the range can't be mapped.
// ScsiPortFreeDeviceBase takes back that same address.
PVOID NTAPI ScsiPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                  ULONG SystemIoBusNumber, SCSI_PHYSICAL_ADDRESS IoAddress,
                                  ULONG NumberOfBytes, BOOLEAN InIoSpace);
VOID NTAPI ScsiPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress);
// Widens a 32-bit value, leaving the high half zero, so it can't express an address at or above 4
// GB.
SCSI_PHYSICAL_ADDRESS NTAPI ScsiPortConvertUlongToPhysicalAddress(ULONG UlongAddress);
PVOID NTAPI ScsiPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                   UCHAR Lun);
// The caller has to pop the arguments because only it knows how many it pushed; stdcall can't do
// that. UCHAR arguments arrive widened to int.
VOID ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);
// Names a logical unit and not one SRB: the requests outstanding there are completed with the
// given status.
VOID NTAPI ScsiPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                                   UCHAR SrbStatus);
// Busy-waits for Delay microseconds and holds the processor, so keep loops around it bounded. In
// send_cmd at most 1000 stalls of 5 us add up to 5 ms.
VOID NTAPI ScsiPortStallExecution(ULONG Delay);
UCHAR NTAPI ScsiPortReadPortUchar(PUCHAR Port);
USHORT NTAPI ScsiPortReadPortUshort(PUSHORT Port);
VOID NTAPI ScsiPortWritePortUchar(PUCHAR Port, UCHAR Value);
VOID NTAPI ScsiPortWritePortUshort(PUSHORT Port, USHORT Value);
// Reads the same port address Count times while the buffer position advances. read_port_bytes also
// uses it to empty a port into scratch: 150 surplus bytes go in reads of 64, 64 and 22.
VOID NTAPI ScsiPortReadPortBufferUchar(PUCHAR Port, PUCHAR Buffer, ULONG Count);
// Buffer is only read, but the parameter isn't const, which is why send_cmd casts its command
// parameters.
VOID NTAPI ScsiPortWritePortBufferUchar(PUCHAR Port, PUCHAR Buffer, ULONG Count);
}

// --- i386 layout checks --------------------------------------------------------------------
#if KOVA_I386
#include <stddef.h>
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 64, "SRB size");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Function) == 2, "SRB Function");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbStatus) == 3, "SRB SrbStatus");
static_assert(offsetof(SCSI_REQUEST_BLOCK, ScsiStatus) == 4, "SRB ScsiStatus");
static_assert(offsetof(SCSI_REQUEST_BLOCK, PathId) == 5, "SRB PathId");
static_assert(offsetof(SCSI_REQUEST_BLOCK, TargetId) == 6, "SRB TargetId");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Lun) == 7, "SRB Lun");
// Also covers the two queue bytes before it: Lun at 7 and CdbLength at 10 leave exactly offsets 8
// and 9 for them.
static_assert(offsetof(SCSI_REQUEST_BLOCK, CdbLength) == 10, "SRB CdbLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12, "SRB SrbFlags");
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 16, "SRB DataTransferLength");
static_assert(offsetof(SCSI_REQUEST_BLOCK, TimeOutValue) == 20, "SRB TimeOutValue");
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24, "SRB DataBuffer");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == 28, "SRB SenseInfoBuffer");
static_assert(offsetof(SCSI_REQUEST_BLOCK, NextSrb) == 32, "SRB NextSrb");
static_assert(offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 36, "SRB OriginalRequest");
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 40, "SRB SrbExtension");
static_assert(offsetof(SCSI_REQUEST_BLOCK, QueueSortKey) == 44, "SRB QueueSortKey");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 48, "SRB Cdb");

// The fields end after 13 bytes; three bytes of tail padding give the 16-byte stride on which
// indexing the range array depends.
static_assert(sizeof(ACCESS_RANGE) == 16, "ACCESS_RANGE size");
static_assert(offsetof(ACCESS_RANGE, RangeLength) == 8, "ACCESS_RANGE RangeLength");
static_assert(offsetof(ACCESS_RANGE, RangeInMemory) == 12, "ACCESS_RANGE RangeInMemory");

static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, AdapterInterfaceType) == 8, "PCI type");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel) == 12, "PCI level");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, InterruptMode) == 20, "PCI mode");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, DmaChannel) == 32, "PCI dma");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfAccessRanges) == 52, "PCI nar");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, AccessRanges) == 56, "PCI ranges");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfBuses) == 64, "PCI buses");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, InitiatorBusId) == 65, "PCI busid");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MapBuffers) == 81, "PCI mapbuffers");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, SlotNumber) == 92, "PCI slot");
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, DmaSpeed2) == 120, "PCI dmaspeed2");
// DmaSpeed2 at 120 and the three extension sizes at 124, 128 and 132 end the record at 136.
static_assert(sizeof(PORT_CONFIGURATION_INFORMATION) == 136, "PCI size");

static_assert(offsetof(HW_INITIALIZATION_DATA, HwStartIo) == 12, "HID StartIo");
static_assert(offsetof(HW_INITIALIZATION_DATA, HwFindAdapter) == 20, "HID FindAdapter");
static_assert(offsetof(HW_INITIALIZATION_DATA, HwAdapterState) == 32, "HID AdapterState");
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceExtensionSize) == 36, "HID extsize");
static_assert(offsetof(HW_INITIALIZATION_DATA, NumberOfAccessRanges) == 48, "HID ranges");
// Six one-byte flags from 56 to 61 bring VendorIdLength to 62 without padding; adding or dropping
// a flag would break the next check.
static_assert(offsetof(HW_INITIALIZATION_DATA, MapBuffers) == 56, "HID MapBuffers");
static_assert(offsetof(HW_INITIALIZATION_DATA, VendorIdLength) == 62, "HID VendorIdLength");
static_assert(offsetof(HW_INITIALIZATION_DATA, DeviceId) == 72, "HID DeviceId");
static_assert(sizeof(HW_INITIALIZATION_DATA) == 76, "HID size");
#endif
