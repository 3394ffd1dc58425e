// The register-level exchange with the drive: the status waits, sending a command, reading its
// result, moving sector data from the data port, the MSF/LBA conversions and the BCD tables.
// Every routine works on the adapter's current drive.
#include "kova.h"

namespace {

// A register that never gives two agreeing reads is broken; give up after this many
// disagreeing pairs in one wait (they do not count against the poll limit).
#define UNSTABLE_PAIR_LIMIT POLL_LIMIT

// A pending attention is serviced before a command is written. A working drive drops
// ST_ATTENTION as soon as its code has been read and cleared; one that keeps it up this many
// passes (each at least a 5 us stall plus one attention service) is treated as broken.
#ifndef ATTENTION_WAIT_LIMIT
#define ATTENTION_WAIT_LIMIT 1000
#endif
#define ATTENTION_WAIT_STALL_US 5

#define SECTOR_USER_BYTES 2048
#define SECTOR_RAW_READ_BYTES 2340
#define SYNC_FIELD_BYTES 12

// Bytes the caller's buffer cannot take are read into this scratch area and dropped.
#define DRAIN_CHUNK 64

// The 12-byte sync field that opens every CD-ROM sector (ECMA-130); the drive does not deliver
// it, so raw reads get it from here.
const UCHAR sync_field[SYNC_FIELD_BYTES] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

enum WAIT_KIND { WAIT_STATUS_EQUALS, WAIT_READ_READY, WAIT_STATUS_ANY, WAIT_FIFO_EQUALS };

UCHAR read_reg(ADAPTER_EXTENSION* adapter, ULONG reg) {
    return ScsiPortReadPortUchar(CURRENT_PORT(adapter, reg));
}

VOID write_reg(ADAPTER_EXTENSION* adapter, ULONG reg, UCHAR value) {
    ScsiPortWritePortUchar(CURRENT_PORT(adapter, reg), value);
}

VOID write_control(ADAPTER_EXTENSION* adapter, UCHAR action) {
    write_reg(adapter, CONTROL_REG, (UCHAR)(CURRENT_DRIVE(adapter)->irq_mask | action));
}

BOOLEAN condition_met(WAIT_KIND kind, UCHAR sample, UCHAR mask, UCHAR value) {
    switch (kind) {
        case WAIT_STATUS_EQUALS:
        case WAIT_FIFO_EQUALS:
            return (UCHAR)(sample & mask) == value;
        case WAIT_READ_READY:
            return (sample & (ST_DATA_AVAILABLE | ST_DATA_READY)) ==
                       (ST_DATA_AVAILABLE | ST_DATA_READY) ||
                   (sample & ST_RESULT_READY) != 0;
        case WAIT_STATUS_ANY:
            return (sample & mask) != 0;
    }
    return FALSE;
}

// One polled wait. Each sample is two agreeing reads of the register; a sample that misses
// the condition but shows the attention bit (FIFO_PARAM_NOT_FULL for the FIFO register) gets
// the attention serviced. The wait lasts REGISTER_WAIT_US (2 s; on a bus of 1 us a read, the
// POLL_LIMIT + 1 samples it once counted). A drive whose attention outlasts one full service
// (handle_attention's bound) keeps it stuck: the rest of the wait only polls, or a result that
// never comes would keep the driver here some 100 s.
BOOLEAN wait_for(ADAPTER_EXTENSION* adapter, WAIT_KIND kind, UCHAR mask, UCHAR value) {
    ULONG reg = kind == WAIT_FIFO_EQUALS ? FIFO_STATUS_REG : STATUS_REG;
    // Each register's own bit: both are bit 0, which reads as a copied branch.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    UCHAR attention_bit = kind == WAIT_FIFO_EQUALS ? FIFO_PARAM_NOT_FULL : ST_ATTENTION;
    WAIT_CLOCK clock;
    wait_clock_start(&clock, REGISTER_WAIT_US);
    ULONG unstable = 0;
    BOOLEAN met = FALSE;
    BOOLEAN stuck = FALSE;
    for (;;) {
        UCHAR first = read_reg(adapter, reg);
        UCHAR second = read_reg(adapter, reg);
        while (first != second) {
            if (++unstable > UNSTABLE_PAIR_LIMIT) {
                return FALSE;
            }
            first = read_reg(adapter, reg);
            second = read_reg(adapter, reg);
        }
        if (condition_met(kind, first, mask, value)) {
            met = TRUE;
            break;
        }
        if ((first & attention_bit) && !stuck) {
            stuck = handle_attention(adapter);
        }
        if (!wait_clock_tick(&clock, 2)) {
            break;
        }
    }
    return met;
}

// Reads `count` bytes from one register with buffer reads. Bytes at or past `end` are read
// into scratch and dropped, so the port is emptied but nothing is written past `end`.
PUCHAR read_port_bytes(ADAPTER_EXTENSION* adapter, ULONG reg, PUCHAR p, PUCHAR end, ULONG count) {
    PUCHAR port = CURRENT_PORT(adapter, reg);
    ULONG room = (p != NULL && end != NULL && p < end) ? (ULONG)(end - p) : 0;
    ULONG stored = count < room ? count : room;
    if (stored > 0) {
        ScsiPortReadPortBufferUchar(port, p, stored);
        p += stored;
    }
    ULONG dropped = count - stored;
    UCHAR scratch[DRAIN_CHUNK];
    while (dropped > 0) {
        ULONG chunk = dropped < DRAIN_CHUNK ? dropped : DRAIN_CHUNK;
        ScsiPortReadPortBufferUchar(port, scratch, chunk);
        dropped -= chunk;
    }
    return p;
}

// Copies into [p, end) what fits; returns the position after the bytes stored.
PUCHAR store_bytes(PUCHAR p, PUCHAR end, const UCHAR* source, ULONG count) {
    ULONG room = (p != NULL && end != NULL && p < end) ? (ULONG)(end - p) : 0;
    ULONG stored = count < room ? count : room;
    copy_bytes(p, source, stored);
    return p + stored;
}

// The end of the request's data buffer, or NULL (nothing may be stored) when `p` does not lie
// inside it or there is no request.
PUCHAR request_buffer_end(UNIT_EXTENSION* unit, PUCHAR p) {
    PSCSI_REQUEST_BLOCK request = unit->current_srb;
    if (request == NULL || request->DataBuffer == NULL || p == NULL) {
        return NULL;
    }
    PUCHAR base = (PUCHAR)request->DataBuffer;
    PUCHAR end = base + request->DataTransferLength;
    if (p < base || p > end) {
        return NULL;
    }
    return end;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Byte helpers.

VOID copy_bytes(PVOID destination, const VOID* source, ULONG count) {
    PUCHAR d = (PUCHAR)destination;
    const UCHAR* s = (const UCHAR*)source;
    for (ULONG i = 0; i < count; i++) {
        d[i] = s[i];
    }
}

VOID fill_bytes(PVOID destination, UCHAR value, ULONG count) {
    PUCHAR d = (PUCHAR)destination;
    for (ULONG i = 0; i < count; i++) {
        d[i] = value;
    }
}

// ---------------------------------------------------------------------------------------------
// Bounded waits.

VOID wait_clock_start(WAIT_CLOCK* clock, ULONG limit_us) {
    clock->elapsed_us = 0;
    clock->limit_us = limit_us;
}

BOOLEAN wait_clock_tick(WAIT_CLOCK* clock, ULONG reads) {
    clock->elapsed_us += reads * ISA_READ_US;
    if (clock->elapsed_us >= clock->limit_us) {
        return FALSE;
    }
    // Past its first moments a wait is one on the drive's mechanics: the polls are spaced by
    // stalls, which take their time whatever the bus's speed.
    if (clock->elapsed_us >= WAIT_FAST_US) {
        ScsiPortStallExecution(WAIT_STALL_US);
        clock->elapsed_us += WAIT_STALL_US;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Register waits.

BOOLEAN WaitForStatusBit(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR mask,
                         UCHAR value) {
    (void)unit;
    return wait_for(adapter, WAIT_STATUS_EQUALS, mask, value);
}

BOOLEAN WaitForReadStatusBit(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    (void)unit;
    return wait_for(adapter, WAIT_READ_READY, 0, 0);
}

BOOLEAN WaitForAnyStatusBitSet(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR mask) {
    (void)unit;
    return wait_for(adapter, WAIT_STATUS_ANY, mask, 0);
}

BOOLEAN WaitForFifoStatusBit(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR mask,
                             UCHAR value) {
    (void)unit;
    return wait_for(adapter, WAIT_FIFO_EQUALS, mask, value);
}

// ---------------------------------------------------------------------------------------------
// Command and result exchange.

BOOLEAN send_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const DRIVE_COMMAND* command) {
    // Never write a command while an attention is pending: its code would be lost in the
    // result queue.
    ULONG passes = 0;
    UCHAR status = read_reg(adapter, STATUS_REG);
    while (status & ST_ATTENTION) {
        if (passes++ >= ATTENTION_WAIT_LIMIT) {
            return FALSE;
        }
        ScsiPortStallExecution(ATTENTION_WAIT_STALL_US);
        if (read_reg(adapter, STATUS_REG) & ST_ATTENTION) {
            handle_attention(adapter);
        }
        status = read_reg(adapter, STATUS_REG);
    }

    if (!WaitForStatusBit(adapter, unit, ST_BUSY, 0)) {
        return FALSE;
    }
    write_control(adapter, CTL_PRE_COMMAND);

    if (command->length > 1) {
        if (!WaitForFifoStatusBit(adapter, unit, FIFO_PARAM_EMPTY, FIFO_PARAM_EMPTY) ||
            !WaitForFifoStatusBit(adapter, unit, FIFO_PARAM_NOT_FULL, FIFO_PARAM_NOT_FULL)) {
            return FALSE;
        }
        ULONG count = (ULONG)command->length - 1;
        if (count > DRIVE_CMD_MAX_PARAMS) {
            count = DRIVE_CMD_MAX_PARAMS;  // the block and the drive's queue hold no more
        }
        ScsiPortWritePortBufferUchar(CURRENT_PORT(adapter, PARAM_REG), (PUCHAR)command->params,
                                     count);
    }
    write_reg(adapter, COMMAND_REG, command->opcode);
    return TRUE;
}

BOOLEAN read_result(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PUCHAR buffer, ULONG size) {
    if (!WaitForStatusBit(adapter, unit, ST_RESULT_READY, ST_RESULT_READY)) {
        return FALSE;
    }
    if (!WaitForStatusBit(adapter, unit, ST_BUSY, 0)) {
        return FALSE;
    }
    write_control(adapter, CTL_CLEAR_RESULT);
    if (!WaitForFifoStatusBit(adapter, unit, FIFO_RESULT_NOT_EMPTY, FIFO_RESULT_NOT_EMPTY)) {
        return FALSE;
    }

    PUCHAR end = buffer + size;
    UCHAR status = read_reg(adapter, RESULT_REG);
    UCHAR count_low = read_reg(adapter, RESULT_REG);
    if (size > 0) {
        buffer[0] = status;
    }
    if (size > 1) {
        buffer[1] = count_low;
    }
    if (status & 0xF0) {
        return FALSE;  // error result: status and code only
    }

    ULONG remaining = (ULONG)(status & 0x0F) * 256 + count_low;
    PUCHAR p = size > 2 ? buffer + 2 : end;
    ULONG k = remaining < RESULT_FIRST_DATA ? remaining : RESULT_FIRST_DATA;
    p = read_port_bytes(adapter, RESULT_REG, p, end, k);
    remaining -= k;
    while (remaining > 0) {
        k = remaining < RESULT_BATCH ? remaining : RESULT_BATCH;
        if (!WaitForStatusBit(adapter, unit, ST_RESULT_READY, ST_RESULT_READY)) {
            return FALSE;
        }
        write_control(adapter, CTL_CLEAR_RESULT);
        p = read_port_bytes(adapter, RESULT_REG, p, end, k);
        remaining -= k;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Sector data transfer.

VOID sync_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    (void)adapter;
    PUCHAR p = unit->data_ptr;
    unit->data_ptr = store_bytes(p, request_buffer_end(unit, p), sync_field, SYNC_FIELD_BYTES);
}

LONG get_data(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (!WaitForAnyStatusBitSet(adapter, unit, ST_RESULT_READY | ST_DATA_READY)) {
        return GET_DATA_FAILED;
    }
    if (!(read_reg(adapter, STATUS_REG) & ST_DATA_READY)) {
        return GET_DATA_MISMATCH;
    }

    PUCHAR p = unit->data_ptr;
    PUCHAR end = request_buffer_end(unit, p);
    ULONG n = unit->block_count;
    while (n > 0) {
        if (!(read_reg(adapter, STATUS_REG) & ST_DATA_AVAILABLE)) {
            break;  // no further block ready in this pass
        }
        // A block that does not arrive whole leaves data_ptr at its start: the next pass (or
        // the drive's next try) stores it there again, and only whole blocks count as moved.
        PUCHAR block = p;
        ULONG count = SECTOR_USER_BYTES;
        if (drive->data_mode == DATA_MODE_2352) {
            p = store_bytes(p, end, sync_field, SYNC_FIELD_BYTES);
            count = SECTOR_RAW_READ_BYTES;
        } else if (drive->data_mode == DATA_MODE_2340) {
            count = SECTOR_RAW_READ_BYTES;
        }
        if (!WaitForReadStatusBit(adapter, unit)) {
            p = block;
            break;
        }
        read_reg(adapter, STATUS_REG);
        write_control(adapter, CTL_CLEAR_DATA);
        // All but the last byte in one string read; the last only once the status shows that
        // the block is still there (a block the drive cut short is dropped, and a result may
        // or may not follow) and that no result cut it short, so a block counts only when it
        // arrived whole.
        p = read_port_bytes(adapter, DATA_REG, p, end, count - 1);
        UCHAR status = read_reg(adapter, STATUS_REG);
        if ((status & ST_RESULT_READY) || !(status & ST_DATA_AVAILABLE)) {
            p = block;
            break;
        }
        p = read_port_bytes(adapter, DATA_REG, p, end, 1);
        n--;
    }
    unit->data_ptr = p;
    unit->block_count = n;

    if (n > 0) {
        return GET_DATA_PENDING;
    }
    if (read_reg(adapter, STATUS_REG) & (ST_DATA_READY | ST_DATA_AVAILABLE)) {
        return GET_DATA_MISMATCH;
    }
    return GET_DATA_DONE;
}

// ---------------------------------------------------------------------------------------------
// Disc addresses and BCD.

// Packed BCD of 0 to 99.
const UCHAR bin_to_bcd_table[100] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,  //
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,  //
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29,  //
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39,  //
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,  //
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,  //
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,  //
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79,  //
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,  //
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,  //
};

// Binary value of a packed BCD byte; a byte with a digit above 9 (not BCD) gives 0. Indexed by
// any byte.
#define BCD_ROW(t)                                                                      \
    10 * (t) + 0, 10 * (t) + 1, 10 * (t) + 2, 10 * (t) + 3, 10 * (t) + 4, 10 * (t) + 5, \
        10 * (t) + 6, 10 * (t) + 7, 10 * (t) + 8, 10 * (t) + 9, 0, 0, 0, 0, 0, 0
#define BCD_EMPTY_ROW 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
const UCHAR bcd_to_bin_table[256] = {
    BCD_ROW(0),    BCD_ROW(1),    BCD_ROW(2),    BCD_ROW(3),    BCD_ROW(4),    BCD_ROW(5),
    BCD_ROW(6),    BCD_ROW(7),    BCD_ROW(8),    BCD_ROW(9),    BCD_EMPTY_ROW, BCD_EMPTY_ROW,
    BCD_EMPTY_ROW, BCD_EMPTY_ROW, BCD_EMPTY_ROW, BCD_EMPTY_ROW,
};
#undef BCD_ROW
#undef BCD_EMPTY_ROW

UCHAR bin_to_bcd(UCHAR value) {
    return value < sizeof(bin_to_bcd_table) ? bin_to_bcd_table[value] : 0;
}

UCHAR bcd_to_bin(UCHAR value) {
    return bcd_to_bin_table[value];
}

BOOLEAN disc_red_to_hsg(const UCHAR* msf, LONG* lba) {
    UCHAR minute = msf[0];
    UCHAR second = msf[1];
    UCHAR frame = msf[2];
    if (minute > 99 || second > 59 || frame > 74) {
        return FALSE;
    }
    *lba = ((LONG)minute * 60 + second) * 75 + frame - 150;
    return TRUE;
}

BOOLEAN hsg_to_disc_red(const LONG* lba, UCHAR* msf) {
    // Wraps like the drive's 32-bit arithmetic instead of overflowing near the LBA's limits.
    LONG a = (LONG)((ULONG)*lba + 150);
    LONG frame = a % 75;
    LONG s = a / 75;
    msf[0] = (UCHAR)(s / 60);
    msf[1] = (UCHAR)(s % 60);
    msf[2] = (UCHAR)frame;
    return TRUE;
}
