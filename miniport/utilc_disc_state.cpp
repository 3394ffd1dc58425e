// The disc state: the one setter every change of a drive's disc_state goes through, and what
// the drive's two reports about its disc (an attention code, the mechanical status) say of it.
// The other changes are the driver's own events: a reset, a spin command's result, a command
// that failed because the disc stopped or was lost, an eject, an abort.
#include "kova.h"

namespace {

#define DISC_STATE_KEPT (-1)

// What an attention code does besides the disc state.
#define ATTENTION_KEPT 0
#define ATTENTION_NOT_READY 1  // the disc was lost or is not ready: attention_state NOT_READY
#define ATTENTION_CHANGED 2    // a medium change, or after a reset the reset's own answer

#define PLAY_KEPT 0
#define PLAY_STOPPED 1  // the disc stopped: a play that runs or is paused is over
#define PLAY_ENDED 2    // the end of a play that runs

typedef struct _ATTENTION_EFFECT {
    UCHAR code;
    LONG disc_state;  // DISC_STATE_KEPT: unchanged
    UCHAR attention;
    UCHAR forget_toc;
    UCHAR play;
} ATTENTION_EFFECT;

// Codes not listed are read and cleared, with nothing to record.
const ATTENTION_EFFECT attention_effects[] = {
    {.code = ATTN_NO_DISC,
     .disc_state = DISC_ABSENT,
     .attention = ATTENTION_KEPT,
     .forget_toc = 0,
     .play = PLAY_KEPT},
    {.code = ATTN_SPINNING,
     .disc_state = DISC_SPINNING,
     .attention = ATTENTION_KEPT,
     .forget_toc = 0,
     .play = PLAY_KEPT},
    {.code = ATTN_STOPPED,
     .disc_state = DISC_STOPPED,
     .attention = ATTENTION_KEPT,
     .forget_toc = 0,
     .play = PLAY_STOPPED},
    {.code = ATTN_DISC_LOST_28,
     .disc_state = DISC_UNKNOWN,
     .attention = ATTENTION_NOT_READY,
     .forget_toc = 1,
     .play = PLAY_KEPT},
    {.code = ATTN_DISC_LOST_29,
     .disc_state = DISC_UNKNOWN,
     .attention = ATTENTION_NOT_READY,
     .forget_toc = 1,
     .play = PLAY_KEPT},
    {.code = ATTN_NOT_READY_2C,
     .disc_state = DISC_UNKNOWN,
     .attention = ATTENTION_NOT_READY,
     .forget_toc = 0,
     .play = PLAY_KEPT},
    {.code = ATTN_TOC_READY,
     .disc_state = DISC_TOC_READY,
     .attention = ATTENTION_KEPT,
     .forget_toc = 0,
     .play = PLAY_KEPT},
    // The drive has forgotten its table: so does the driver.
    {.code = ATTN_MEDIA_CHANGED,
     .disc_state = DISC_CHANGED,
     .attention = ATTENTION_CHANGED,
     .forget_toc = 1,
     .play = PLAY_KEPT},
    {.code = ATTN_AUDIO_DONE_90,
     .disc_state = DISC_STATE_KEPT,
     .attention = ATTENTION_KEPT,
     .forget_toc = 0,
     .play = PLAY_ENDED},
    {.code = ATTN_AUDIO_DONE_94,
     .disc_state = DISC_STATE_KEPT,
     .attention = ATTENTION_KEPT,
     .forget_toc = 0,
     .play = PLAY_ENDED},
};
#define ATTENTION_EFFECTS (sizeof(attention_effects) / sizeof(attention_effects[0]))

typedef struct _MECH_STATE {
    UCHAR flags;  // all of them set in the first data byte
    LONG disc_state;
} MECH_STATE;

// The state the mechanical status shows, the first row whose flags are all set; a status
// without MECH_SPINNING matches none.
const MECH_STATE mech_states[] = {
    {.flags = MECH_SPINNING | MECH_TOC_READ | MECH_TOC_READY_EXT, .disc_state = DISC_TOC_READY_EXT},
    {.flags = MECH_SPINNING | MECH_TOC_READ, .disc_state = DISC_TOC_READY},
    {.flags = MECH_SPINNING, .disc_state = DISC_SPINNING},
};
#define MECH_STATES (sizeof(mech_states) / sizeof(mech_states[0]))

VOID end_play(DRIVE_INFO* drive) {
    fill_bytes(drive->play_msf, 0, sizeof(drive->play_msf));
    drive->audio_status = AUDIO_COMPLETED;
}

}  // namespace

VOID set_disc_state(DRIVE_INFO* drive, LONG state) {
    drive->disc_state = state;
}

VOID clear_play(DRIVE_INFO* drive) {
    fill_bytes(drive->play_msf, 0, sizeof(drive->play_msf));
    drive->audio_status = AUDIO_NONE;
}

VOID apply_attention_code(DRIVE_INFO* drive, UCHAR code, BOOLEAN after_reset) {
    const ATTENTION_EFFECT* effect = NULL;
    for (ULONG i = 0; i < ATTENTION_EFFECTS; i++) {
        if (attention_effects[i].code == code) {
            effect = &attention_effects[i];
            break;
        }
    }
    if (effect == NULL) {
        return;
    }
    if (effect->disc_state != DISC_STATE_KEPT) {
        set_disc_state(drive, effect->disc_state);
    }
    switch (effect->attention) {
        case ATTENTION_NOT_READY:
            drive->attention_state = ATTN_STATE_NOT_READY;
            break;
        case ATTENTION_CHANGED:
            // A drive ends every reset with a disc loaded with this code. That is no medium
            // change: the host is told a reset occurred (unless a real change is still waiting
            // to be reported, which says more).
            if (!after_reset || drive->attention_state != ATTN_STATE_MEDIA_CHANGED) {
                drive->attention_state = after_reset ? ATTN_STATE_RESET : ATTN_STATE_MEDIA_CHANGED;
            }
            break;
        default:
            break;
    }
    if (effect->forget_toc) {
        drive->toc_valid = 0;
    }
    switch (effect->play) {
        case PLAY_STOPPED:
            // A plain spin-down (nothing playing) has no audio to report.
            if (drive->audio_status == AUDIO_PLAYING || drive->audio_status == AUDIO_PAUSED) {
                end_play(drive);
            } else {
                fill_bytes(drive->play_msf, 0, sizeof(drive->play_msf));
            }
            break;
        case PLAY_ENDED:
            // With nothing playing (a code raised by mistake, or one that crossed a stop) no
            // play has completed.
            if (drive->audio_status == AUDIO_PLAYING) {
                end_play(drive);
            }
            break;
        default:
            break;
    }
}

VOID apply_mechanical_status(DRIVE_INFO* drive) {
    const UCHAR flags = drive->mech_status[MECH_FLAGS];
    for (ULONG i = 0; i < MECH_STATES; i++) {
        if ((flags & mech_states[i].flags) == mech_states[i].flags) {
            set_disc_state(drive, mech_states[i].disc_state);
            return;
        }
    }
    // Not spinning: a disc that was spinning has stopped; a lower state stays.
    if (drive->disc_state >= DISC_SPINNING) {
        set_disc_state(drive, DISC_STOPPED);
    }
}
