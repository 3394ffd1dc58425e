// Drive parameters: reading and writing the numbered settings, the read-modify-write of the
// read mode, the drive's configuration, and the copy of the setup kept across a reset.
#include "kova.h"

namespace {

// Sends a command and reads its result, dropping what does not fit in `size`.
BOOLEAN exchange(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const DRIVE_COMMAND* command,
                 PUCHAR result, ULONG size) {
    // If the command was not taken there is no answer to read, so the caller sees FALSE for either
    // failure and cannot tell which half broke off.
    if (!send_cmd(adapter, unit, command)) {
        return FALSE;
    }
    return read_result(adapter, unit, result, size);
}

// Read-modify-write of parameter 0: `set` and `clear` are the bits to change.
USHORT rewrite_read_mode(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR set, UCHAR clear,
                         BOOLEAN* changed) {
    UCHAR result[PARM_RESULT_SIZE];
    // A byte that read_result leaves unwritten then counts as 0 in the merge below, not as stack
    // garbage.
    fill_bytes(result, 0, sizeof(result));
    USHORT code = get_current_parms(adapter, unit, PARM_READ_MODE, result, sizeof(result));
    *changed = FALSE;
    if (code != ERR_NONE) {
        return code;
    }
    // Bits named in neither mask go back as the drive reported them, and a bit named in both ends
    // up set because the clear comes first. A reported 0x05 with clear 0x01 and set 0 is written
    // back as 0x04.
    UCHAR value = (UCHAR)((result[PARM_VALUE_0] & ~clear) | set);
    *changed = TRUE;
    return send_new_parms(adapter, unit, PARM_READ_MODE, &value, NULL);
}

}  // namespace

// ERR_NONE says only that an answer was read, not how many values it holds; save_drive_setup
// therefore checks result[1] before using them. A failed send and a failed read both give
// ERR_HARDWARE.
USHORT get_current_parms(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR parameter,
                         PUCHAR result, ULONG size) {
    DRIVE_COMMAND command;
    // The length counts the opcode as well as the parameter bytes.
    command.length = 2;
    command.opcode = DRV_REQUEST_PARAMETER;
    command.params[0] = parameter;
    return exchange(adapter, unit, &command, result, size) ? ERR_NONE : ERR_HARDWARE;
}

// `value` must not be NULL. A NULL `second_value` makes a three-byte command with one value;
// otherwise the second value follows and the length is four, as the volume's left and right need.
USHORT send_new_parms(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, UCHAR parameter,
                      const UCHAR* value, const UCHAR* second_value) {
    DRIVE_COMMAND command;
    command.length = 3;
    command.opcode = DRV_SET_PARAMETER;
    command.params[0] = parameter;
    command.params[1] = *value;
    if (second_value != NULL) {
        command.params[2] = *second_value;
        command.length = 4;
    }
    // The answer's bytes are not used, but whether it could be read decides the returned code.
    UCHAR scratch[DRIVE_RESULT_SIZE];
    return exchange(adapter, unit, &command, scratch, sizeof(scratch)) ? ERR_NONE : ERR_HARDWARE;
}

USHORT set_drive_data_mode(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, SHORT mode) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    UCHAR set = 0;
    UCHAR clear = 0;
    BOOLEAN known = TRUE;
    switch (mode) {
        case DATA_MODE_2048:
            set = READ_MODE_2048;
            break;
        // Both sizes clear the same bit, so the drive is sent the same value for either; what
        // tells them apart afterwards is the recorded data_mode.
        case DATA_MODE_2352:
        case DATA_MODE_2340:
            clear = READ_MODE_2048;
            break;
        default:
            // An unknown mode writes the value back as the drive reported it.
            known = FALSE;
            break;
    }
    // rewrite_read_mode sets this on every path, so it is defined below even when the read failed.
    BOOLEAN read_ok;
    USHORT code = rewrite_read_mode(adapter, unit, set, clear, &read_ok);
    // The mode is recorded once the read succeeded, even if the write then fails.
    if (read_ok && known) {
        drive->data_mode = mode;
    }
    return code;
}

// Shares parameter 0 with set_drive_data_mode; the read-modify-write lets either change its own
// bit without undoing the other's. A value of `on` other than 0 or 1 writes the parameter back
// unchanged and leaves the recorded setting alone.
USHORT set_layered_ecc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, SHORT on) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    UCHAR set = 0;
    UCHAR clear = 0;
    BOOLEAN known = TRUE;
    if (on == 1) {
        set = READ_MODE_LAYERED_ECC;
    } else if (on == 0) {
        clear = READ_MODE_LAYERED_ECC;
    } else {
        known = FALSE;
    }
    BOOLEAN read_ok;
    USHORT code = rewrite_read_mode(adapter, unit, set, clear, &read_ok);
    if (read_ok && known) {
        drive->layered_ecc = on;
    }
    return code;
}

// Unlike the two read mode setters, this one records the new setting only after the write has
// succeeded.
USHORT set_buffer_offset(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, SHORT offset) {
    UCHAR value = (UCHAR)offset;
    USHORT code = send_new_parms(adapter, unit, PARM_BUFFER_OFFSET, &value, NULL);
    if (code == ERR_NONE) {
        CURRENT_DRIVE(adapter)->buffer_offset = offset;
    }
    return code;
}

// Failure gives NO_RESULT here, where the parameter routines above give ERR_HARDWARE.
USHORT read_drive_config(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    DRIVE_COMMAND command;
    command.length = 1;
    command.opcode = DRV_REQUEST_CONFIG;
    // A longer answer keeps its first DRIVE_CONFIG_SIZE bytes; read_result drains the rest.
    return exchange(adapter, unit, &command, drive->drive_config, DRIVE_CONFIG_SIZE) ? ERR_NONE
                                                                                     : NO_RESULT;
}

// Part of the setup is copied from the driver's record and part is asked of the drive, so this has
// to run before a reset changes either. It returns nothing: a failed query leaves the fallback
// value in place.
VOID save_drive_setup(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    SAVED_SETUP* saved = &drive->saved_setup;
    saved->data_mode = drive->data_mode;
    saved->layered_ecc = drive->layered_ecc;
    saved->audio_status = drive->audio_status;
    copy_bytes(saved->play_msf, drive->play_msf, sizeof(saved->play_msf));
    saved->buffer_offset = drive->buffer_offset;
    saved->parm1_value = drive->parm1_value;
    saved->drive_flags = drive->drive_flags;

    // When the drive cannot report routing or volume, keep what the driver last wrote.
    UCHAR result[PARM_RESULT_SIZE];
    saved->audio_routing = unit->audio_routing_sent;
    if (get_current_parms(adapter, unit, PARM_AUDIO_ROUTING, result, sizeof(result)) == ERR_NONE &&
        result[1] >= 1) {
        saved->audio_routing = result[PARM_VALUE_0];
    }
    saved->volume_left = unit->volume_left;
    saved->volume_right = unit->volume_right;
    // Both channels are taken from the answer or neither is: an answer with a single value keeps
    // the driver's own pair.
    if (get_current_parms(adapter, unit, PARM_VOLUME, result, sizeof(result)) == ERR_NONE &&
        result[1] >= 2) {
        saved->volume_left = result[PARM_VALUE_0];
        saved->volume_right = result[PARM_VALUE_1];
    }
}

// Return codes are dropped on purpose of flow: a setting the drive refuses does not keep the later
// ones from being sent. The three setters also update the drive's record as they go.
VOID restore_drive_setup(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    const SAVED_SETUP* saved = &drive->saved_setup;
    set_drive_data_mode(adapter, unit, saved->data_mode);
    set_layered_ecc(adapter, unit, saved->layered_ecc);
    set_buffer_offset(adapter, unit, saved->buffer_offset);

    // This restores the record only; no play command is sent. A saved playing or paused status
    // stays until end_play_after_reset clears it.
    drive->audio_status = saved->audio_status;
    copy_bytes(drive->play_msf, saved->play_msf, sizeof(drive->play_msf));
    drive->parm1_value = saved->parm1_value;
    drive->drive_flags = saved->drive_flags;

    // These two bytes are sent from the record, so the record must have been restored first.
    send_new_parms(adapter, unit, PARM_1, &drive->parm1_value, NULL);
    send_new_parms(adapter, unit, PARM_DRIVE_FLAGS, &drive->drive_flags, NULL);
    // The timer comes from the unit itself, since save_drive_setup makes no copy of it.
    send_new_parms(adapter, unit, PARM_INACTIVITY_TIMER, &unit->inactivity_timer, NULL);
    send_new_parms(adapter, unit, PARM_AUDIO_ROUTING, &saved->audio_routing, NULL);
    send_new_parms(adapter, unit, PARM_VOLUME, &saved->volume_left, &saved->volume_right);
}

// When used with restore_drive_setup it must run after it, as the restore would put a saved
// playing status back. A completed play is left alone, so report_audio_status can still report it
// once.
VOID end_play_after_reset(ADAPTER_EXTENSION* adapter) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (drive->audio_status == AUDIO_PLAYING || drive->audio_status == AUDIO_PAUSED) {
        clear_play(drive);
    }
}
