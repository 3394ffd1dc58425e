// Drive set-up at the first request: reset, spin-up, the driver's default settings, and a
// first look at the disc.
#include "kova.h"

#define SPIN_UP_SETTLE_US 1000000

#define DEFAULT_PARM1 1
#define DEFAULT_DRIVE_FLAGS_DOUBLE 7
#define DEFAULT_DRIVE_FLAGS_SINGLE 3
#define DEFAULT_INACTIVITY_TIMER 11
#define DEFAULT_AUDIO_ROUTING (ROUTE_CH0_OUT0 | ROUTE_CH1_OUT1)
#define DEFAULT_VOLUME 255
#define SPIN_MODE_DOUBLE 2

namespace {

BOOLEAN attention_pending(ADAPTER_EXTENSION* adapter) {
    return (ScsiPortReadPortUchar(CURRENT_PORT(adapter, STATUS_REG)) & ST_ATTENTION) != 0;
}

}  // namespace

BOOLEAN initialize_drive(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);

    // The drive's answer to this reset is a power-on reset's, which the host is told of as
    // such (6/29/00), not as a medium change.
    drive->reset_pending = 1;
    ScsiPortWritePortUchar(CURRENT_PORT(adapter, CONTROL_REG), CTL_RESET);
    // As long as the reset paths wait for the answer (drive_reset_delay), in time.
    BOOLEAN answered = FALSE;
    WAIT_CLOCK clock;
    wait_clock_start(&clock, RESET_WAIT_US);
    do {
        if (attention_pending(adapter)) {
            answered = TRUE;
            break;
        }
    } while (wait_clock_tick(&clock, 1));
    // A drive that never answers its reset is not there for requests.
    if (!answered) {
        return FALSE;
    }
    ScsiPortNotification(ResetDetected, adapter);
    if (attention_pending(adapter)) {
        handle_attention(adapter);
    }
    // No attention code that moved the state, or the drive-gone code: nothing to set up.
    if (drive->attention_state == ATTN_STATE_DOWN) {
        return FALSE;
    }

    EnableAttnInterruptOnly(adapter);
    if (attention_pending(adapter)) {
        handle_attention(adapter);
    }

    spin_up(adapter, unit);
    ScsiPortStallExecution(SPIN_UP_SETTLE_US);

    if (drive->buffer_offset == 0) {
        drive->buffer_offset = DEFAULT_BUFFER_OFFSET;
    }
    drive->parm1_value = DEFAULT_PARM1;
    drive->drive_flags = adapter->spin_mode == SPIN_MODE_DOUBLE ? DEFAULT_DRIVE_FLAGS_DOUBLE
                                                                : DEFAULT_DRIVE_FLAGS_SINGLE;
    drive->speed_countdown = 0;
    unit->inactivity_timer = DEFAULT_INACTIVITY_TIMER;
    unit->audio_routing = DEFAULT_AUDIO_ROUTING;
    unit->volume_left = DEFAULT_VOLUME;
    unit->volume_right = DEFAULT_VOLUME;
    unit->audio_routing_sent = DEFAULT_AUDIO_ROUTING;
    copy_bytes(unit->audio_page, mode_sense_page0e_default, MODE_PAGE0E_SIZE);
    drive->data_mode = DATA_MODE_2048;

    set_buffer_offset(adapter, unit, drive->buffer_offset);
    // A drive that cannot run at double speed refuses the flag: fall back to single speed.
    if (send_new_parms(adapter, unit, PARM_DRIVE_FLAGS, &drive->drive_flags, NULL) != ERR_NONE) {
        drive->drive_flags &= (UCHAR)~DRIVE_FLAG_DOUBLE_SPEED;
        send_new_parms(adapter, unit, PARM_DRIVE_FLAGS, &drive->drive_flags, NULL);
    }
    send_new_parms(adapter, unit, PARM_1, &drive->parm1_value, NULL);
    send_new_parms(adapter, unit, PARM_INACTIVITY_TIMER, &unit->inactivity_timer, NULL);
    send_new_parms(adapter, unit, PARM_AUDIO_ROUTING, &unit->audio_routing, NULL);
    send_new_parms(adapter, unit, PARM_VOLUME, &unit->volume_left, &unit->volume_right);

    spin_up(adapter, unit);

    UCHAR result[DRIVE_RESULT_SIZE];
    get_current_parms(adapter, unit, PARM_READ_MODE, result, sizeof(result));

    update_disc_state(adapter, unit);

    drive->initialized = 1;
    return TRUE;
}
