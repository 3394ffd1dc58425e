// CD audio through the drive's own output: PLAY AUDIO(10), PLAY AUDIO MSF, PAUSE/RESUME and
// the polled stop that other commands use before they take the drive over. Play, pause and
// resume complete when the drive has accepted the command; the end of a play comes later as
// an attention or an error result (see audio_status).
#include "kova.h"

namespace {

// The largest value with a BCD form: the drive takes minutes, seconds and frames in BCD.
#define MSF_FIELD_MAX 99

// Minute first, then second, then frame.
LONG compare_msf(const UCHAR* a, const UCHAR* b) {
    for (int i = 0; i < 3; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

BOOLEAN is_zero_msf(const UCHAR* msf) {
    return msf[0] == 0 && msf[1] == 0 && msf[2] == 0;
}

// A minute, second and frame that name a time: a minute with a BCD form, a second below 60
// and a frame below 75.
BOOLEAN is_msf_time(const UCHAR* msf) {
    return msf[0] <= MSF_FIELD_MAX && msf[1] < 60 && msf[2] < 75;
}

// Whether a block's address has a BCD form: a minute of 100 or more has none, and neither has
// a block before the first pregap. Decided on the block number itself, because the minute of
// hsg_to_disc_red is one byte and would wrap from 256 on into a small, playable value.
BOOLEAN block_has_bcd_form(LONG lba) {
    const LONG frames = (LONG)((ULONG)lba + 150);
    return frames >= 0 && frames < (MSF_FIELD_MAX + 1) * 60 * 75;
}

VOID put_bcd_msf(PUCHAR destination, const UCHAR* msf) {
    destination[0] = bin_to_bcd(msf[0]);
    destination[1] = bin_to_bcd(msf[1]);
    destination[2] = bin_to_bcd(msf[2]);
}

VOID build_seek(UNIT_EXTENSION* unit, const UCHAR* start) {
    unit->cmd.length = 4;
    unit->cmd.opcode = DRV_SEEK;
    put_bcd_msf(unit->cmd.params, start);
}

VOID build_play(UNIT_EXTENSION* unit, UCHAR mode, const UCHAR* start_end) {
    unit->cmd.length = 8;
    unit->cmd.opcode = DRV_AUDIO_PLAY;
    unit->cmd.params[0] = mode;
    put_bcd_msf(unit->cmd.params + 1, start_end);
    put_bcd_msf(unit->cmd.params + 4, start_end + 3);
}

// A play of range start..end (binary), or a seek to start when the range is empty; the
// request stays outstanding until the drive's result.
VOID send_play(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, const UCHAR* start,
               const UCHAR* end, BOOLEAN empty, const void* completer) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (empty) {
        build_seek(unit, start);
    } else {
        copy_bytes(drive->play_msf, start, 3);
        copy_bytes(drive->play_msf + 3, end, 3);
        build_play(unit, DRV_PLAY_MODE_NEW, drive->play_msf);
    }
    EnableResultReadyInterrupt(adapter);
    unit->failure_code = ERR_SEEK_FAILED;
    if (!send_cmd(adapter, unit, &unit->cmd)) {
        cmd_failed_completion(adapter, unit, ERR_HARDWARE, completer);
        return;
    }
    drive->audio_status = empty ? AUDIO_PAUSED : AUDIO_PLAYING;
}

}  // namespace

VOID play_audio_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit, PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    const UCHAR* cdb = request->Cdb;
    const LONG start_lba =
        (LONG)(((ULONG)cdb[2] << 24) | ((ULONG)cdb[3] << 16) | ((ULONG)cdb[4] << 8) | cdb[5]);
    const ULONG length = ((ULONG)cdb[7] << 8) | cdb[8];
    const LONG end_lba = (LONG)((ULONG)start_lba + length);
    unit->start_lba = (ULONG)start_lba;

    UCHAR start[3];
    hsg_to_disc_red(&start_lba, start);
    if (drive->audio_status == AUDIO_PLAYING) {
        stop_audio_play(adapter, unit);
    }
    // The end of the disc is that of the disc now in the drive.
    const USHORT loaded = load_toc_if_invalid(adapter, unit);
    if (loaded != ERR_NONE) {
        fail_request(adapter, unit, request, loaded, KOVA_COMPLETER(play_audio_cmd));
        return;
    }
    // A start block past the disc (or before its first pregap, or far beyond any disc, where
    // it has no BCD address) is not on the disc: the drive would refuse it.
    if (!block_has_bcd_form(start_lba) || (start_lba >= 0 && (ULONG)start_lba > drive->last_lba)) {
        fail_request(adapter, unit, request, ERR_ADDRESS_RANGE, KOVA_COMPLETER(play_audio_cmd));
        return;
    }
    UCHAR end[3] = {0, 0, 0};
    if (length != 0) {
        hsg_to_disc_red(&end_lba, end);
        if (!block_has_bcd_form(end_lba) || compare_msf(end, drive->last_msf) > 0 ||
            is_zero_msf(end)) {
            copy_bytes(end, drive->last_msf, 3);  // the play stops at the end of the disc
        }
    }
    send_play(adapter, unit, start, end, length == 0, KOVA_COMPLETER(play_audio_cmd));
}

VOID play_audio_msf_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                        PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    const UCHAR* start = request->Cdb + 3;
    const UCHAR* end = request->Cdb + 6;
    // A new play replaces the running one even when it is then refused.
    if (drive->audio_status == AUDIO_PLAYING) {
        stop_audio_play(adapter, unit);
    }
    // The addresses are checked against the disc now in the drive.
    const USHORT loaded = load_toc_if_invalid(adapter, unit);
    if (loaded != ERR_NONE) {
        fail_request(adapter, unit, request, loaded, KOVA_COMPLETER(play_audio_msf_cmd));
        return;
    }
    // Each address must be a time on the disc (a second below 60, a frame below 75), and the
    // play must not end before it starts.
    if (!is_msf_time(start) || !is_msf_time(end) || compare_msf(start, drive->last_msf) > 0 ||
        is_zero_msf(start) || compare_msf(end, drive->last_msf) > 0 || is_zero_msf(end) ||
        compare_msf(start, end) > 0) {
        fail_request(adapter, unit, request, ERR_INVALID_FIELD, KOVA_COMPLETER(play_audio_msf_cmd));
        return;
    }
    send_play(adapter, unit, start, end, compare_msf(start, end) == 0,
              KOVA_COMPLETER(play_audio_msf_cmd));
}

VOID pause_resume_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                      PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (drive->audio_status == AUDIO_NONE || drive->audio_status == AUDIO_COMPLETED) {
        cmd_failed_completion(adapter, unit, ERR_NOT_PLAYING, KOVA_COMPLETER(pause_resume_cmd));
        return;
    }
    const BOOLEAN resume = (request->Cdb[8] & 0x01) != 0;
    if (resume) {
        build_play(unit, DRV_PLAY_MODE_RESUME, drive->play_msf);
    } else {
        unit->cmd.length = 1;
        unit->cmd.opcode = DRV_AUDIO_STOP;
    }
    unit->failure_code = ERR_SEEK_FAILED;
    EnableResultReadyInterrupt(adapter);
    if (!send_cmd(adapter, unit, &unit->cmd)) {
        cmd_failed_completion(adapter, unit, ERR_HARDWARE, KOVA_COMPLETER(pause_resume_cmd));
        return;
    }
    drive->audio_status = resume ? AUDIO_PLAYING : AUDIO_PAUSED;
}

VOID stop_play_scan_cmd(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit,
                        PSCSI_REQUEST_BLOCK request) {
    DRIVE_INFO* drive = CURRENT_DRIVE(adapter);
    if (drive->audio_status == AUDIO_PLAYING || drive->audio_status == AUDIO_PAUSED) {
        if (stop_audio_play(adapter, unit) != ERR_NONE) {
            fail_request(adapter, unit, request, ERR_HARDWARE, KOVA_COMPLETER(stop_play_scan_cmd));
            return;
        }
        // The play is over, not paused: nothing is left to resume or to report.
        clear_play(drive);
    }
    complete_request(adapter, unit, request, SRB_STATUS_SUCCESS,
                     KOVA_COMPLETER(stop_play_scan_cmd));
}

USHORT stop_audio_play(ADAPTER_EXTENSION* adapter, UNIT_EXTENSION* unit) {
    unit->cmd.length = 1;
    unit->cmd.opcode = DRV_AUDIO_STOP;
    if (!send_cmd(adapter, unit, &unit->cmd)) {
        return ERR_HARDWARE;
    }
    UCHAR result[DRIVE_RESULT_SIZE];
    result[0] = 0xFF;
    result[1] = 0xFF;
    if (!read_result(adapter, unit, result, sizeof(result)) || (result[0] & 0xF0) != 0) {
        return ERR_HARDWARE;
    }
    CURRENT_DRIVE(adapter)->audio_status = AUDIO_COMPLETED;
    return 0;
}
