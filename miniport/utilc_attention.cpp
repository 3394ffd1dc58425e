// The drive outside ordinary commands: the probe handshake that tells whether a drive sits at
// a port block, the drive reset and the wait for its end, and the service of the unsolicited
// attention codes the drive queues in RESULT_REG.
#include "kova.h"

namespace {

#define PROBE_RESET_STALL_US 1000000
#define PROBE_DRAIN_PASSES 7
#define PROBE_PARAM_BYTE 0x55
#define PROBE_QUEUE_DEPTH 10
#define FIFO_IDLE 0xF3  // parameter queue empty, room in it, no result byte

#define RESET_SETTLE_STALL_US 125000

// Codes serviced in one call. A working drive has only a few events queued (end of reset,
// medium change, spin and TOC state, end of play); one that keeps ST_ATTENTION up past this
// is broken, and the rest is left for the next call.
#define ATTENTION_CODE_LIMIT 32

UCHAR read_reg(ADAPTER_EXTENSION* adapter, ULONG reg) {
    return ScsiPortReadPortUchar(CURRENT_PORT(adapter, reg));
}

VOID write_reg(ADAPTER_EXTENSION* adapter, ULONG reg, UCHAR value) {
    ScsiPortWritePortUchar(CURRENT_PORT(adapter, reg), value);
}

// The probe's FIFO comparisons, each ending the probe at the first mismatch.
BOOLEAN fifo_is(ADAPTER_EXTENSION* adapter, UCHAR a, UCHAR b) {
    UCHAR fifo = read_reg(adapter, FIFO_STATUS_REG);
    return fifo == a || fifo == b;
}

}  // namespace

BOOLEAN check_for_drive(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    (void)unit;
    UCHAR kept = read_reg(adapter, FIFO_STATUS_REG);
    write_reg(adapter, CONTROL_REG, CTL_RESET);
    ScsiPortStallExecution(PROBE_RESET_STALL_US);

    // Empty whatever the reset left queued so that the FIFO reads idle.
    for (ULONG pass = 0; pass < PROBE_DRAIN_PASSES; pass++) {
        UCHAR status = read_reg(adapter, STATUS_REG);
        if (status & ST_ATTENTION) {
            read_reg(adapter, RESULT_REG);
            write_reg(adapter, CONTROL_REG, CTL_CLEAR_ATTENTION);
        } else if (status & ST_RESULT_READY) {
            read_reg(adapter, RESULT_REG);
            read_reg(adapter, RESULT_REG);
            write_reg(adapter, CONTROL_REG, CTL_CLEAR_RESULT);
        } else if (status & ST_DATA_READY) {
            write_reg(adapter, CONTROL_REG, CTL_CLEAR_DATA);
        }
    }

    // A 10-byte parameter queue with the expected status bits must answer at +1/+3.
    BOOLEAN found = fifo_is(adapter, FIFO_IDLE, FIFO_IDLE);
    if (found) {
        write_reg(adapter, PARAM_REG, PROBE_PARAM_BYTE);
        found = fifo_is(adapter, 0xF5, 0xF1);
    }
    if (found) {
        for (ULONG i = 1; i < PROBE_QUEUE_DEPTH; i++) {
            write_reg(adapter, PARAM_REG, PROBE_PARAM_BYTE);
        }
        found = fifo_is(adapter, 0xF4, 0xF0);
    }
    // A found drive is left with the reset written (the next control write ends it); a port
    // that belongs to something else gets back the byte read there.
    write_reg(adapter, CONTROL_REG, found ? (UCHAR)CTL_RESET : kept);
    return found;
}

VOID reset_drive(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    (void)unit;
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    write_reg(adapter, CONTROL_REG, (UCHAR)(drive->irq_mask | CTL_RESET));
    drive->reset_pending = 1;
    set_disc_state(drive, DISC_UNKNOWN);
    clear_play(drive);
    drive->data_mode = DATA_MODE_2048;
    drive->layered_ecc = 1;
}

// TRUE once the drive raises its attention (or something has already read it); FALSE when it
// has not come back within RESET_WAIT_US (5 s) of status reads. The attention code is left for
// the caller to service.
BOOLEAN drive_reset_delay(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    (void)unit;
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    ScsiPortStallExecution(RESET_SETTLE_STALL_US);
    WAIT_CLOCK clock;
    wait_clock_start(&clock, RESET_WAIT_US);
    do {
        if (read_reg(adapter, STATUS_REG) & ST_ATTENTION) {
            return TRUE;
        }
        if (drive->reset_pending == 0) {
            return TRUE;
        }
    } while (wait_clock_tick(&clock, 1));
    return FALSE;
}

BOOLEAN handle_attention(ADAPTER_EXTENSION* adapter) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (!(read_reg(adapter, STATUS_REG) & ST_ATTENTION)) {
        return FALSE;
    }
    for (ULONG serviced = 0;;) {
        UCHAR code = read_reg(adapter, RESULT_REG);
        write_reg(adapter, CONTROL_REG, (UCHAR)(drive->irq_mask | CTL_CLEAR_ATTENTION));
        const BOOLEAN after_reset = drive->reset_pending != 0;
        drive->reset_pending = 0;
        // A vanished drive floats the bus: code and status both read 0xFF.
        if (code == ATTN_DRIVE_GONE && read_reg(adapter, STATUS_REG) == STATUS_DRIVE_GONE) {
            drive->attention_state = ATTN_STATE_DOWN;
            set_disc_state(drive, DISC_UNKNOWN);
            return FALSE;
        }
        apply_attention_code(drive, code, after_reset);
        BOOLEAN pending = (read_reg(adapter, STATUS_REG) & ST_ATTENTION) != 0;
        if (!pending) {
            return FALSE;
        }
        if (++serviced >= ATTENTION_CODE_LIMIT) {
            return TRUE;
        }
    }
}

BOOLEAN media_changed_attn_code(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    (void)unit;
    return unit_attention_code(adapter) != ERR_NONE;
}

USHORT unit_attention_code(ADAPTER_EXTENSION* adapter) {
    switch (CURRENT_DRIVE(adapter)->attention_state) {
        case ATTN_STATE_MEDIA_CHANGED:
            return ERR_MEDIUM_CHANGED;
        case ATTN_STATE_RESET:
            return ERR_RESET_OCCURRED;
        default:
            return ERR_NONE;
    }
}

VOID clr_media_changed_attn_code(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    (void)unit;
    CURRENT_DRIVE(adapter)->attention_state = ATTN_STATE_NORMAL;
}
