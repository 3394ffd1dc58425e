// The state gate every table command passes: the disc must have reached the command's state,
// brought there when the command allows it, and audio play must not be in the way.
#include "kova.h"

// bring_to_state may return 0 without reaching the state; after this many such calls the
// drive is taken to be broken.
#define GATE_BRING_UP_CALLS 3

namespace {

// The disc brought to the entry's state, where the entry allows a bring-up.
USHORT reach_state(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const COMMAND_ENTRY* entry) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    LONG tries = 0;
    while (drive->disc_state < entry->required_state) {
        if (!entry->may_bring_up) {
            return ERR_NOT_READY;
        }
        USHORT code = bring_to_state(adapter, unit, entry->required_state);
        if (code != ERR_NONE) {
            // The drive said it holds no disc (0x21): the medium is not present, as TEST UNIT
            // READY and START UNIT say, not a unit that is becoming ready.
            return code == ERR_NOT_READY && drive->disc_state == DISC_ABSENT ? ERR_NO_MEDIUM : code;
        }
        // A third call that does reach the state lets the command run.
        if (++tries >= GATE_BRING_UP_CALLS && drive->disc_state < entry->required_state) {
            return ERR_HARDWARE;
        }
    }
    // The waits of a bring-up (or of a read retry's spin-up) may have taken a medium change:
    // the command would work on a disc the host has not been told of.
    if (entry->may_bring_up && media_changed_attn_code(adapter, unit)) {
        return unit_attention_code(adapter);
    }
    return ERR_NONE;
}

}  // namespace

USHORT cmd_state_ok(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const COMMAND_ENTRY* entry) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    USHORT code = reach_state(adapter, unit, entry);
    if (code != ERR_NONE || drive->audio_status != AUDIO_PLAYING || entry->allowed_during_audio) {
        return code;
    }
    // The record says a play runs, but a play the drive refused or ended without its
    // attention (or one a reset stopped) would refuse this command for good: the drive's own
    // status decides. The refresh may also have found the disc in a lower state.
    update_disc_state(adapter, unit);
    if (drive->audio_status == AUDIO_PLAYING) {
        return entry->audio_error;
    }
    return reach_state(adapter, unit, entry);
}
