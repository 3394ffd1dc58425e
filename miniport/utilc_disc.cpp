// The disc state machine: the mechanical status, the polled spin commands, the refresh that
// folds the drive's report into disc_state, and the bring-up to a loaded table of contents.
#include "kova.h"

#define SPIN_UP_TRIES 3
#define SPIN_UP_PASSES 5
#define TOC_READ_PASSES 5
#define NO_DISC_RESULT ((DRV_ERROR_STATUS << 8) | DRV_ERR_NO_DISC)  // 0x2021

// A busy drive is polled with at most this many status requests per wait; each costs a
// command exchange, so this allows several seconds, well over a spin-up or a TOC read.
#define BUSY_POLL_LIMIT 40000

namespace {

BOOLEAN busy(const DRIVE_INFO* drive, UCHAR flag) {
    return (drive->mech_status[MECH_BUSY] & flag) != 0;
}

USHORT send_plain(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR opcode, PUCHAR result,
                  ULONG size, BOOLEAN* sent) {
    DRIVE_COMMAND command;
    command.length = 1;
    command.opcode = opcode;
    *sent = send_cmd(adapter, unit, &command);
    if (!*sent) {
        return NO_RESULT;
    }
    return read_result(adapter, unit, result, size) ? ERR_NONE : NO_RESULT;
}

// The wait after a spin-up or a TOC read: one refresh that is only a look (the drive's first
// report may still be the old one, so its result is not used), then refreshes until one fails
// (its error returned) or shows `flag` clear. At the bound, ERR_NOT_READY with *exhausted set.
USHORT wait_while_busy(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR flag,
                       BOOLEAN* exhausted) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    *exhausted = FALSE;
    update_disc_state(adapter, unit);
    USHORT code;
    ULONG polls = 0;
    do {
        if (polls++ == BUSY_POLL_LIMIT) {
            *exhausted = TRUE;
            return ERR_NOT_READY;
        }
        code = update_disc_state(adapter, unit);
    } while (code == ERR_NONE && busy(drive, flag));
    return code;
}

// A spin-up that failed: reset the drive and put its settings back.
VOID reset_for_spin_up(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    save_drive_setup(adapter, unit);
    reset_drive(adapter, unit);
    drive_reset_delay(adapter, unit);
    ScsiPortWritePortUchar(CURRENT_PORT(adapter, CONTROL_REG), drive->irq_mask);
    handle_attention(adapter);
    if (media_changed_attn_code(adapter, unit)) {
        clr_media_changed_attn_code(adapter, unit);
    }
    restore_drive_setup(adapter, unit);
    end_play_after_reset(adapter);
}

}  // namespace

USHORT request_mechanical_status(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    // Flags the drive does not send read as clear; a longer answer keeps its first bytes.
    fill_bytes(drive->mech_status, 0, MECH_STATUS_SIZE);
    BOOLEAN sent;
    USHORT code = send_plain(adapter, unit, DRV_REQUEST_MECH_STATUS, drive->mech_status,
                             MECH_STATUS_SIZE, &sent);
    return code == ERR_NONE ? ERR_NONE : ERR_HARDWARE;
}

USHORT spin_up(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    set_disc_state(drive, DISC_UNKNOWN);
    USHORT code = NO_RESULT;
    for (LONG tries = 0; tries < SPIN_UP_TRIES; ++tries) {
        UCHAR result[DRIVE_RESULT_SIZE];
        result[0] = 0xFF;
        result[1] = 0xFF;
        BOOLEAN sent;
        if (send_plain(adapter, unit, DRV_SPIN_UP, result, sizeof(result), &sent) == ERR_NONE) {
            set_disc_state(drive, DISC_SPINNING);
            return ERR_NONE;
        }
        if (!sent) {
            return NO_RESULT;
        }
        code = (USHORT)((result[0] << 8) | result[1]);
        if (result[1] == DRV_ERR_NO_DISC) {
            set_disc_state(drive, DISC_ABSENT);
            return code;
        }
    }
    return code;
}

USHORT spin_down(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    UCHAR result[DRIVE_RESULT_SIZE];
    BOOLEAN sent;
    USHORT code = send_plain(adapter, unit, DRV_SPIN_DOWN, result, sizeof(result), &sent);
    if (!sent) {
        return ERR_HARDWARE;
    }
    if (code != ERR_NONE) {
        set_disc_state(drive, DISC_UNKNOWN);
        return ERR_HARDWARE;
    }
    set_disc_state(drive, DISC_STOPPED);
    return ERR_NONE;
}

USHORT update_disc_state(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    USHORT code = request_mechanical_status(adapter, unit);
    if (code != ERR_NONE) {
        return code;
    }

    apply_mechanical_status(drive);

    // A new disc: forget the old one and give the drive its settings again. The change stays
    // pending until the dispatcher has reported it.
    if (media_changed_attn_code(adapter, unit)) {
        drive->toc_valid = 0;
        clear_play(drive);
        set_drive_data_mode(adapter, unit, drive->data_mode);
        set_layered_ecc(adapter, unit, drive->layered_ecc);
        set_buffer_offset(adapter, unit, drive->buffer_offset);
        send_new_parms(adapter, unit, PARM_DRIVE_FLAGS, &drive->drive_flags, NULL);
        send_new_parms(adapter, unit, PARM_1, &drive->parm1_value, NULL);
    }

    if (drive->disc_state >= DISC_TOC_READY && !drive->toc_valid) {
        get_toc(adapter, unit);
    }

    BOOLEAN drive_plays = (drive->mech_status[MECH_BUSY] & MECH_AUDIO_PLAYING) != 0;
    if ((!drive_plays && drive->audio_status == AUDIO_PLAYING) ||
        drive->disc_state < DISC_SPINNING) {
        clear_play(drive);
    }
    return ERR_NONE;
}

BOOLEAN drive_spinning_up(const DRIVE_INFO* drive) {
    return busy(drive, MECH_SPIN_BUSY | MECH_TOC_BUSY);
}

USHORT bring_to_state(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, LONG state) {
    // Every caller asks for a loaded table of contents; the steps below reach exactly that.
    (void)state;
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);

    USHORT code = update_disc_state(adapter, unit);
    BOOLEAN working = code == ERR_NONE && drive_spinning_up(drive);
    if (!working) {
        // Nothing known about the disc while the drive answers (a spin-down whose result was
        // lost stopped it, and no attention follows): a spin-up finds out. A drive without a
        // disc refuses it at once with 0x21, which leaves DISC_ABSENT and is not retried.
        BOOLEAN ask = drive->disc_state == DISC_UNKNOWN && code == ERR_NONE;
        if (drive->disc_state < DISC_CHANGED && !ask) {
            return ERR_NOT_READY;
        }
        if (drive->disc_state >= DISC_SPINNING) {
            if (code != ERR_NONE) {
                return code;
            }
        } else {
            LONG pass = 0;
            for (; pass < SPIN_UP_PASSES; ++pass) {
                USHORT spun = spin_up(adapter, unit);
                if (spun == ERR_NONE) {
                    break;
                }
                if (spun == NO_DISC_RESULT) {
                    return ERR_NOT_READY;
                }
                reset_for_spin_up(adapter, unit);
            }
            if (pass == SPIN_UP_PASSES) {
                return ERR_NOT_READY;
            }
        }
    }

    // Wait for the spin-up to finish.
    BOOLEAN exhausted;
    code = wait_while_busy(adapter, unit, MECH_SPIN_BUSY, &exhausted);
    if (code != ERR_NONE) {
        return code;
    }

    // Spinning with the table not read: have the drive read it and wait until it has.
    if (drive->disc_state == DISC_SPINNING) {
        for (LONG pass = 0; pass < TOC_READ_PASSES; ++pass) {
            code = update_disc_state(adapter, unit);
            if (code == ERR_NONE && !busy(drive, MECH_TOC_BUSY)) {
                drive->toc_valid = 0;
                read_current_toc(adapter, unit, 0);
            }
            code = wait_while_busy(adapter, unit, MECH_TOC_BUSY, &exhausted);
            if (code == ERR_NONE || exhausted) {
                break;
            }
        }
        if (code != ERR_NONE) {
            return code;
        }
    }

    if (!drive->toc_valid) {
        get_toc(adapter, unit);
    }
    return ERR_NONE;
}
