// The table of contents: having the drive read it, loading it with the multi-session rule,
// finding the first track entry, and checking block addresses against it.
#include "kova.h"

#define TOC_CLEARED_END 567  // the entry area cleared before each request ends before this

#define MAX_SESSIONS 99

// Gap before a later session's data: lead-out and lead-in of the session before it. The
// first session's lead-out is longer.
#define FIRST_SESSION_GAP 11400  // 2:32 in frames
#define LATER_SESSION_GAP 6900   // 1:32 in frames

// The pause before an audio track that follows a data track: at least two seconds.
#define MIN_AUDIO_PREGAP 150

namespace {

// The drive's code for a failed result; never 0. A result that did not come, or broke off
// after a good header, has no code of its own.
USHORT failure_code(const UCHAR* header) {
    BOOLEAN missing = header[0] == 0xFF && header[1] == 0xFF;
    if (missing || (header[0] & 0xF0) == 0 || header[1] == 0) {
        return NO_RESULT;
    }
    return header[1];
}

VOID load_leadout(DRIVE_INFO* drive) {
    for (ULONG i = 0; i < 3; ++i) {
        drive->leadout_msf[i] = bcd_to_bin_table[drive->toc_buffer[TOC_LEADOUT_MSF + i]];
    }
    LONG lba = (LONG)drive->leadout_lba;
    disc_red_to_hsg(drive->leadout_msf, &lba);  // an invalid time leaves the old value
    drive->leadout_lba = (ULONG)lba;
}

// The start (index 1) of a track entry as a block number; FALSE when its time has none.
BOOLEAN entry_start(const UCHAR* entry, LONG* start) {
    UCHAR msf[3];
    for (ULONG i = 0; i < 3; ++i) {
        msf[i] = bcd_to_bin_table[entry[2 + i]];
    }
    return disc_red_to_hsg(msf, start);
}

// Whether block `lba`, before the audio track that starts at `audio_start` and after the
// start of the data track before it, lies in the audio track's pregap. The drive is asked:
// its head is moved to the block (a polled seek) and the sub-channel there read, whose
// control nibble says audio or data. While a play runs or is paused a seek would end it; the
// pregap is then taken to be the two seconds that Red Book and ECMA-130 require before an
// audio track that follows a data track, as it is too when the drive does not answer.
BOOLEAN block_in_audio_pregap(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, ULONG lba,
                              LONG audio_start) {
    const BOOLEAN by_rule = (ULONG)audio_start - lba <= MIN_AUDIO_PREGAP;
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (drive->audio_status == AUDIO_PLAYING || drive->audio_status == AUDIO_PAUSED) {
        return by_rule;
    }
    DRIVE_COMMAND command;
    command.length = 4;
    command.opcode = DRV_SEEK;
    const LONG block = (LONG)lba;
    UCHAR msf[3];
    hsg_to_disc_red(&block, msf);
    for (ULONG i = 0; i < 3; ++i) {
        command.params[i] = bin_to_bcd(msf[i]);
    }
    UCHAR result[SUBCODE_RESULT_SIZE];
    if (!send_cmd(adapter, unit, &command) || !read_result(adapter, unit, result, sizeof(result))) {
        return by_rule;
    }
    command.length = 1;
    command.opcode = DRV_REQUEST_SUBCODE;
    fill_bytes(result, 0, sizeof(result));
    if (!send_cmd(adapter, unit, &command) || !read_result(adapter, unit, result, sizeof(result)) ||
        result[1] < 1) {
        return by_rule;
    }
    return (result[SUBCODE_CONTROL] & CONTROL_DATA_TRACK) == 0;
}

}  // namespace

USHORT read_current_toc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT session) {
    DRIVE_COMMAND command;
    command.length = 1;
    command.opcode = DRV_READ_TOC;
    if (session != 0) {
        command.length = 2;
        command.opcode = DRV_READ_SESSION_TOC;
        command.params[0] = (UCHAR)session;
    }
    if (!send_cmd(adapter, unit, &command)) {
        return NO_RESULT;
    }
    UCHAR scratch[DRIVE_RESULT_SIZE];
    scratch[0] = 0xFF;
    scratch[1] = 0xFF;
    if (read_result(adapter, unit, scratch, sizeof(scratch))) {
        return ERR_NONE;
    }
    return failure_code(scratch);
}

USHORT get_current_toc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, USHORT session) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    PUCHAR toc = drive->toc_buffer;
    fill_bytes(toc + TOC_ENTRIES, 0, TOC_CLEARED_END - TOC_ENTRIES);

    DRIVE_COMMAND command;
    command.length = 1;
    command.opcode = DRV_REQUEST_TOC;
    if (session != 0) {
        command.length = 2;
        command.opcode = DRV_REQUEST_SESSION_TOC;
        command.params[0] = (UCHAR)session;
    }
    if (!send_cmd(adapter, unit, &command)) {
        return NO_RESULT;
    }

    // A table longer than the buffer keeps what fits; read_result drains the rest.
    BOOLEAN good;
    if (session != 0) {
        toc[TOC_STATUS] = 0xFF;
        toc[TOC_COUNT] = 0xFF;
        good = read_result(adapter, unit, toc, TOC_BUFFER_SIZE);
    } else {
        // The plain form has no session byte: read it one byte on and move the header down,
        // so that both forms share one layout from offset 3.
        toc[1] = 0xFF;
        toc[2] = 0xFF;
        good = read_result(adapter, unit, toc + 1, TOC_BUFFER_SIZE - 1);
        toc[TOC_STATUS] = toc[1];
        toc[TOC_COUNT] = toc[2];
        toc[TOC_SESSION] = 1;
    }
    return good ? ERR_NONE : failure_code(toc);
}

USHORT get_toc(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    drive->toc_valid = 0;
    if (get_current_toc(adapter, unit, 0) != ERR_NONE) {
        return ERR_HARDWARE;
    }

    if (drive->toc_buffer[TOC_DISC_TYPE] != DISC_TYPE_MULTI_SESSION) {
        unit->session_count = 1;
        unit->last_session_start = 0;
    } else {
        // The last session is the last one the drive can read; a disc has at most 99.
        SHORT sessions = 1;
        while (sessions < MAX_SESSIONS &&
               read_current_toc(adapter, unit, (USHORT)(sessions + 1)) == ERR_NONE) {
            ++sessions;
        }
        unit->session_count = sessions;

        // The last session starts after the lead-out of the one before it; on a disc of the
        // multi-session type that holds one session so far, that is the disc's start.
        unit->last_session_start = 0;
        if (sessions > 1) {
            if (get_current_toc(adapter, unit, (USHORT)(sessions - 1)) != ERR_NONE) {
                return ERR_HARDWARE;
            }
            load_leadout(drive);
            unit->last_session_start =
                drive->leadout_lba + (sessions == 2 ? FIRST_SESSION_GAP : LATER_SESSION_GAP);

            // What is kept is the whole disc's table (every session's tracks, the last
            // session's lead-out), which READ TOC reports.
            if (get_current_toc(adapter, unit, 0) != ERR_NONE) {
                return ERR_HARDWARE;
            }
        }
    }

    load_leadout(drive);
    drive->last_lba = drive->leadout_lba - 1;
    LONG last = (LONG)drive->last_lba;
    hsg_to_disc_red(&last, drive->last_msf);
    drive->toc_valid = 1;
    return ERR_NONE;
}

PUCHAR start_of_toc_entries(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    (void)unit;
    PUCHAR toc = CURRENT_DRIVE(adapter)->toc_buffer;
    ULONG offset = TOC_ENTRIES;
    // Skip the multi-session pointers (ADR 5, points above 99) that precede the tracks.
    while (offset + MODE5_ENTRY_SIZE <= TOC_BUFFER_SIZE && (toc[offset] & 0x0F) == ADR_MODE5 &&
           toc[offset + 1] > MODE5_POINT_ABOVE) {
        offset += MODE5_ENTRY_SIZE;
    }
    // Only a whole track entry is handed out.
    if (offset + TOC_ENTRY_SIZE > TOC_BUFFER_SIZE) {
        return NULL;
    }
    return toc + offset;
}

USHORT load_toc_if_invalid(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (drive->toc_valid) {
        return ERR_NONE;
    }
    USHORT code = update_disc_state(adapter, unit);
    if (code != ERR_NONE) {
        return code;
    }
    if (drive->disc_state < DISC_TOC_READY) {
        return ERR_NOT_READY;
    }
    // The refresh has read the table of a ready disc already; reading it again at once would
    // only repeat a failure.
    return drive->toc_valid ? ERR_NONE : ERR_HARDWARE;
}

BOOLEAN valid_start_addr(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const ULONG* lba) {
    if (load_toc_if_invalid(adapter, unit) != ERR_NONE) {
        return FALSE;
    }
    return *lba <= CURRENT_DRIVE(adapter)->last_lba;
}

UCHAR block_data_mode(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, ULONG lba) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    const UCHAR* toc = drive->toc_buffer;
    const UCHAR* end = toc + TOC_BUFFER_SIZE;
    const UCHAR* first = start_of_toc_entries(adapter, unit);
    if (first == NULL) {
        return 0;
    }
    // The last track that starts at or before the block; a block before every track in the
    // table (an earlier session's) is taken as the first track's. `next` is the track after
    // it, when the table has one.
    const UCHAR* holder = first;
    const UCHAR* next = NULL;
    LONG next_start = 0;
    for (const UCHAR* entry = first; entry + TOC_ENTRY_SIZE <= end; entry += TOC_ENTRY_SIZE) {
        LONG start;
        const BOOLEAN timed = entry_start(entry, &start);
        if (timed && start >= 0 && (ULONG)start <= lba) {
            holder = entry;
            next = NULL;
        } else if (timed && next == NULL && holder != NULL && (ULONG)start > lba) {
            next = entry;
            next_start = start;
        }
        if (entry[1] == toc[TOC_LAST_TRACK]) {
            break;
        }
    }
    if (!(holder[0] & CONTROL_DATA_TRACK)) {
        return 0;
    }
    // The blocks just before an audio track that follows a data track may be that track's
    // pregap (index 0), which is audio, not the data track's: the table does not say where
    // the pregap starts, the drive does.
    if (next != NULL && !(next[0] & CONTROL_DATA_TRACK) &&
        block_in_audio_pregap(adapter, unit, lba, next_start)) {
        return 0;
    }
    return toc[TOC_DISC_TYPE] == DISC_TYPE_CD_ROM ? 1 : 2;
}
