// The interface boards and how discovery finds them: the search for the adapter, the argument
// string's keywords, and the Echo Speech and Media Vision cards that host the interface.
#pragma once

#include "kova_records.h"

// ---------------------------------------------------------------------------------------------
// Discovery.
ULONG NTAPI KOVAFindAdapter(PVOID HwDeviceExtension, PVOID HwContext, PVOID BusInformation,
                            PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                            PBOOLEAN Again);
ULONG KOVADetermineInstalled(ADAPTER_EXTENSION* adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                             PULONG HwContext, PBOOLEAN Again);
ULONG KOVASetupInstalled(ADAPTER_EXTENSION* adapter, PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                         PULONG HwContext, PBOOLEAN Again);

// Candidate base ports probed when no base is configured, ending with 0.
#define ADAPTER_ADDRESS_ENTRIES 9
extern const ULONG AdapterAddresses[ADAPTER_ADDRESS_ENTRIES];

// I/O space mapped for discovery: the low ports when probing, all of it for a named base (the
// sound cards' high registers).
#define PROBE_MAPPING_BYTES 0x400
#define NAMED_BASE_MAPPING_BYTES 0xFFFF
#define DEFAULT_INTERRUPT_LEVEL 5
#define DEFAULT_SPIN_MODE 2
#define DEFAULT_BUFFER_OFFSET 8
#define ADAPTER_PLAIN 0
#define ADAPTER_ECHO_SPEECH 3
#define ADAPTER_MEDIA_VISION 4

// ---------------------------------------------------------------------------------------------
// Argument string: keyword ids and the keyword table (ends with a null keyword).
#define TOKEN_NONE 0
#define TOKEN_IRQ 1
#define TOKEN_BASE 2
#define TOKEN_DRIVES 3
#define TOKEN_DMA 4
#define TOKEN_SPIN 5
#define TOKEN_ADAPTER 6
#define TOKEN_OFFSET 7

typedef struct _REGISTRY_TOKEN {
    const CHAR* keyword;
    ULONG length;
    ULONG id;
} REGISTRY_TOKEN;

#define REGISTRY_TOKEN_KEYWORDS 7
extern const REGISTRY_TOKEN registry_tokens[REGISTRY_TOKEN_KEYWORDS + 1];

// Each returns the position to continue from, or null when `text` is null or empty.
const CHAR* ParseToken(const CHAR* text, PULONG id);
const CHAR* ParseDecValue(const CHAR* text, PULONG value);
const CHAR* ParseHexValue(const CHAR* text, PULONG value);

// ---------------------------------------------------------------------------------------------
// Sound-card hosted interfaces.
#define ECHO_IRQ_FIRST_LEVEL 3
#define ECHO_IRQ_LEVELS 12
#define ECHO_SIGNATURE_PORT 0x224
#define ECHO_SIGNATURE_PORT_ALT 0x244
#define ECHO_CONFIG_OFFSET 0x12
#define ECHO_SIGNATURE_HIGH 0x45

#define MV_LOWEST_BASE 0x240
#define MV_HIGHEST_BASE 0x3C0
#define MV_WAKEUP_OFFSET 0x9679
#define MV_WAKEUP_PAIRS 20
#define MV_IDENTITY_OFFSET 0x803
#define MV_STATUS_OFFSET 0x8000
#define MV_IRQ_SELECT_OFFSET 0x8002
#define MV_IRQ_CONTROL_OFFSET 0x8003
#define MV_FEATURE_OFFSET 0xEC03
#define MV_DRIVE_OFFSET 0x1C00
#define MV_IRQ_LEVELS 16

extern const USHORT echo_irq_bits[ECHO_IRQ_LEVELS];
extern const UCHAR mv_signature[5];
// Interrupt select code per level; 0 where the board has no line for the level.
extern const UCHAR mv_irq_select[MV_IRQ_LEVELS];

// Whether the card of `adapter_type` can raise interrupt level `level`: the Echo Speech board
// 3, 5, 7, 9, 10, 11 and 12; the Media Vision board 2 to 7, 10, 11, 12, 14 and 15; the plain
// card whatever it is jumpered to. A card asked for another level would never interrupt.
BOOLEAN board_raises_level(ULONG adapter_type, ULONG level);
BOOLEAN init_echo_speech_board(ADAPTER_EXTENSION* adapter, PUCHAR mapped_base, ULONG port,
                               PPORT_CONFIGURATION_INFORMATION ConfigInfo);
BOOLEAN init_media_vision_board(ADAPTER_EXTENSION* adapter, PUCHAR mapped_base, ULONG port,
                                PPORT_CONFIGURATION_INFORMATION ConfigInfo);
BOOLEAN mv_address_valid(ULONG port);
BOOLEAN mv_not_at_this_address(PUCHAR io_base);
BOOLEAN wakeup_mv_hardware(PUCHAR io_base, ULONG port);
BOOLEAN verify_mv_hardware(PUCHAR io_base);
VOID program_mv_irupt(PUCHAR io_base, ULONG level);
