// Sound cards that host the drive interface. Each must be told where the interface sits and
// which interrupt it raises before the drives can be used; discovery calls the board's routine
// once, at start-up, on the I/O space it mapped from port 0.
//
// Echo Speech: a signature word at 0x224 (or 0x244), and a configuration word 0x12 ports above
// it holding the interface port times 16 plus the interrupt bits.
// Media Vision: asleep until woken through its wake-up port with its base; then it shows its
// identity and control registers above the base and the drive interface at base + 0x1C00.
#include "kova.h"

// Interrupt bits of the Echo Speech configuration word, levels 3 to 14. A 0 entry is a level
// the board has no line for (4, 6, 8, 13, 14): discovery refuses it (board_raises_level).
const USHORT echo_irq_bits[ECHO_IRQ_LEVELS] = {
    0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0x28, 0x30, 0x38, 0, 0,
};

const UCHAR mv_signature[5] = {0xBC, 0xBD, 0xBE, 0xBF, 0};

// Media Vision interrupt select codes per level. Levels 8 (clock) and 13 (coprocessor) are
// not on the ISA bus and level 9 is not among the board's lines; they, and 0 and 1, have no
// code and are refused.
const UCHAR mv_irq_select[MV_IRQ_LEVELS] = {
    0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 0, 10, 11,
};

BOOLEAN board_raises_level(ULONG adapter_type, ULONG level) {
    if (adapter_type == ADAPTER_ECHO_SPEECH) {
        return level >= ECHO_IRQ_FIRST_LEVEL && level < ECHO_IRQ_FIRST_LEVEL + ECHO_IRQ_LEVELS &&
               echo_irq_bits[level - ECHO_IRQ_FIRST_LEVEL] != 0;
    }
    if (adapter_type == ADAPTER_MEDIA_VISION) {
        return level < MV_IRQ_LEVELS && mv_irq_select[level] != 0;
    }
    return TRUE;  // the plain card's line is a jumper: whatever it is set to
}

BOOLEAN init_echo_speech_board(ADAPTER_EXTENSION* adapter, PUCHAR mapped_base, ULONG port,
                               PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    (void)adapter;
    ULONG signature_port = ECHO_SIGNATURE_PORT;
    USHORT signature = ScsiPortReadPortUshort((PUSHORT)(mapped_base + signature_port));
    if ((signature >> 8) != ECHO_SIGNATURE_HIGH) {
        signature_port = ECHO_SIGNATURE_PORT_ALT;
        signature = ScsiPortReadPortUshort((PUSHORT)(mapped_base + signature_port));
        if ((signature >> 8) != ECHO_SIGNATURE_HIGH)
            return FALSE;
    }
    if ((signature & 0xFF) == 0)
        return FALSE;

    // The word holds the port in its bits 15..6 and the interrupt in bits 5..3: a port that is
    // not a multiple of 4, or above 0xFFC, cannot be expressed, nor can a level the board has
    // no line for.
    ULONG level = ConfigInfo->BusInterruptLevel;
    if ((port & 3) != 0 || port > 0xFFC)
        return FALSE;
    if (!board_raises_level(ADAPTER_ECHO_SPEECH, level))
        return FALSE;

    USHORT word = (USHORT)(port * 16 + echo_irq_bits[level - ECHO_IRQ_FIRST_LEVEL]);
    ScsiPortWritePortUshort((PUSHORT)(mapped_base + signature_port + ECHO_CONFIG_OFFSET), word);
    return TRUE;
}

BOOLEAN mv_address_valid(ULONG port) {
    return port >= MV_LOWEST_BASE && port <= MV_HIGHEST_BASE && (port & 3) == 0;
}

// Before wake-up nothing answers at the base: all four ports float to the same byte.
BOOLEAN mv_not_at_this_address(PUCHAR io_base) {
    UCHAR first = ScsiPortReadPortUchar(io_base);
    for (ULONG i = 1; i < 4; ++i) {
        if (ScsiPortReadPortUchar(io_base + i) != first)
            return FALSE;
    }
    return TRUE;
}

BOOLEAN verify_mv_hardware(PUCHAR io_base) {
    PUCHAR identity = io_base + MV_IDENTITY_OFFSET;
    UCHAR b = ScsiPortReadPortUchar(identity);
    if (b == 0xFF || (b & 0xE0) != 0x20)
        return FALSE;

    // The top three bits are fixed on the board: inverting them must not stick.
    ScsiPortWritePortUchar(identity, (UCHAR)(b ^ 0xE0));
    UCHAR readback = ScsiPortReadPortUchar(identity);
    if (((readback ^ b) & 0xE0) != 0) {
        ScsiPortWritePortUchar(identity, b);
        return FALSE;
    }

    if (ScsiPortReadPortUchar(io_base + MV_STATUS_OFFSET) & 0x80)
        return FALSE;
    if ((ScsiPortReadPortUchar(io_base + MV_FEATURE_OFFSET) & 0x03) != 0x03)
        return FALSE;
    return TRUE;
}

BOOLEAN wakeup_mv_hardware(PUCHAR io_base, ULONG port) {
    PUCHAR wakeup = io_base + MV_WAKEUP_OFFSET;
    UCHAR base_byte = (UCHAR)(port >> 2);
    for (const UCHAR* s = mv_signature; *s != 0; ++s) {
        for (ULONG pair = 0; pair < MV_WAKEUP_PAIRS; ++pair) {
            ScsiPortWritePortUchar(wakeup, *s);
            ScsiPortWritePortUchar(wakeup, base_byte);
        }
        if (verify_mv_hardware(io_base))
            return TRUE;
    }
    return FALSE;
}

VOID program_mv_irupt(PUCHAR io_base, ULONG level) {
    PUCHAR control = io_base + MV_IRQ_CONTROL_OFFSET;
    PUCHAR select = io_base + MV_IRQ_SELECT_OFFSET;
    UCHAR code = level < MV_IRQ_LEVELS ? mv_irq_select[level] : 0;

    ScsiPortWritePortUchar(control, (UCHAR)(ScsiPortReadPortUchar(control) | 0x04));
    ScsiPortWritePortUchar(control, (UCHAR)(ScsiPortReadPortUchar(control) | 0x20));
    ScsiPortWritePortUchar(select, (UCHAR)(ScsiPortReadPortUchar(control) & 0x0F));
    ScsiPortWritePortUchar(select, (UCHAR)(ScsiPortReadPortUchar(select) | (code << 4)));
}

BOOLEAN init_media_vision_board(ADAPTER_EXTENSION* adapter, PUCHAR mapped_base, ULONG port,
                                PPORT_CONFIGURATION_INFORMATION ConfigInfo) {
    (void)mapped_base;
    ULONG level = ConfigInfo->BusInterruptLevel;
    if (!mv_address_valid(port))
        return FALSE;
    // A level without a select code is refused before the board is touched.
    if (!board_raises_level(ADAPTER_MEDIA_VISION, level))
        return FALSE;
    if (!mv_not_at_this_address(adapter->io_base))
        return FALSE;
    if (!wakeup_mv_hardware(adapter->io_base, port))
        return FALSE;
    program_mv_irupt(adapter->io_base, level);
    return TRUE;
}
