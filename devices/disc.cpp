/*
 * Converts between block addresses and MSF times, finds the track or session around a block, and
 * derives user data, raw data and sub-channel Q from a disc's frames and layout. The read helpers
 * rest on the virtual frame reads, so a concrete disc supplies just its layout, frames and
 * description. Q is worked out from the layout alone, trying the tracks first and the sessions
 * when no track holds the block.
 */
#include "devices/disc.h"

#include <cstring>

namespace kova::devices {

// Negative counts become 00:00:00. For example, 11400 frames are 152 seconds, giving 02:32:00.
Msf frames_to_msf(std::int32_t frames) {
    if (frames < 0) {
        frames = 0;
    }
    Msf msf;
    msf.frame = static_cast<std::uint8_t>(frames % kFramesPerSecond);
    const std::int32_t seconds = frames / kFramesPerSecond;
    msf.second = static_cast<std::uint8_t>(seconds % 60);
    msf.minute = static_cast<std::uint8_t>(seconds / 60);
    return msf;
}

Msf lba_to_msf(std::int32_t lba) {
    // LBA -150 maps to 00:00:00, and anything lower clamps to the same time, so the conversion
    // cannot be reversed there.
    return frames_to_msf(lba + kPregapFrames);
}

std::int32_t msf_to_lba(Msf msf) {
    return (msf.minute * 60 + msf.second) * kFramesPerSecond + msf.frame - kPregapFrames;
}

const Track* DiscLayout::track(int number) const {
    for (const Track& t : tracks) {
        if (t.number == number) {
            return &t;
        }
    }
    return nullptr;
}

const Track* DiscLayout::track_at(std::int32_t lba) const {
    for (const Track& t : tracks) {
        // The end is exclusive: the block at start + length already belongs to the next track's
        // pregap or to the lead-out.
        if (lba >= t.start - t.pregap && lba < t.start + t.length) {
            return &t;
        }
    }
    return nullptr;
}

const Session* DiscLayout::session_of(std::int32_t lba) const {
    // A session spans its lead-in (before its first track's pregap) through its lead-out,
    // which runs up to the next session's lead-in.
    const Session* found = nullptr;
    // The search keeps the last session whose lead-in has begun, so it relies on sessions being
    // stored in ascending disc order.
    for (const Session& s : sessions) {
        const Track* first = track(s.first_track);
        if (first != nullptr && lba >= first->start - first->pregap - kLeadInFrames) {
            found = &s;
        }
    }
    return found != nullptr ? found : (sessions.empty() ? nullptr : &sessions.front());
}

Disc::FrameRead Disc::read_frame_data(std::int32_t lba, std::uint8_t* out2352) const {
    return read_frame(lba, out2352) ? FrameRead::Whole : FrameRead::Missing;
}

bool Disc::read_user_data(std::int32_t lba, std::uint8_t* out2048) const {
    std::uint8_t frame[kFrameSize];
    // WithoutParity is accepted as well as Whole, because the bytes copied below do not include
    // EDC or ECC.
    if (read_frame_data(lba, frame) == FrameRead::Missing) {
        return false;
    }
    const Track* t = layout().track_at(lba);
    // Mode 1 user data follows the 4-byte header; XA form 1 also has an 8-byte subheader.
    const int offset =
        (t != nullptr && (t->mode == TrackMode::Mode2Form1 || t->mode == TrackMode::Mode2Form2))
            ? 24
            : 16;
    // Audio frames have no sync or header, so the first 2048 bytes of PCM are returned from offset
    // 0.
    if (t != nullptr && t->is_audio()) {
        std::memcpy(out2048, frame, kUserSize);
    } else {
        std::memcpy(out2048, frame + offset, kUserSize);
    }
    return true;
}

bool Disc::read_raw_no_sync(std::int32_t lba, std::uint8_t* out2340) const {
    std::uint8_t frame[kFrameSize];
    if (!read_frame(lba, frame)) {
        return false;
    }
    // Skipping the 12 sync bytes leaves exactly 2352 - 12 = 2340 bytes.
    std::memcpy(out2340, frame + 12, kRawNoSyncSize);
    return true;
}

SubQ Disc::subq(std::int32_t lba) const {
    const DiscLayout& l = layout();
    SubQ q;
    q.absolute = lba_to_msf(lba);
    if (const Track* t = l.track_at(lba)) {
        q.control = t->control;
        q.adr = 1;
        q.track = static_cast<std::uint8_t>(t->number);
        if (lba < t->start) {
            // Pregap: the relative time counts down and reaches zero on its last block.
            q.index = 0;
            // The extra 1 makes the last pregap block read zero: a 150-block pregap starts at 149
            // frames, or 00:01:74.
            q.relative = frames_to_msf(t->start - 1 - lba);
        } else {
            q.index = 1;
            q.relative = frames_to_msf(lba - t->start);
        }
        return q;
    }
    const Session* s = l.session_of(lba);
    if (s == nullptr) {
        q.track = 0;
        return q;
    }
    const Track* first = l.track(s->first_track);
    const Track* last = l.track(s->last_track);
    if (first != nullptr && lba < first->start - first->pregap) {
        // Lead-in of this session: track 0; relative time counts up to the program area.
        q.track = 0;
        q.control = first->control;
        q.relative = frames_to_msf(first->start - first->pregap - lba);
    } else {
        // Past the session's tracks, time runs from its own lead-out, even on a disc with later
        // sessions.
        q.track = kLeadOutTrack;
        q.control = last != nullptr ? last->control : 0;
        q.relative = frames_to_msf(lba - s->leadout);
    }
    return q;
}

}  // namespace kova::devices
