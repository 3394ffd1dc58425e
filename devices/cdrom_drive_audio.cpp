// The drive's audio: play of a range of frames in real disc time through the analog output
// stage to the PCM sink, pause and resume, the end of play, and the sub-channel answers
// (position, catalogue number, ISRC) that go with it.
#include <algorithm>
#include <bit>

#include "devices/cdrom_drive_state.h"
#include "devices/pcm_render.h"

namespace kova::devices {

using platform::kSecond;
using platform::Nanos;
using namespace drive_hw;
namespace fmt = drive_format;
namespace code = drive_code;

namespace {

constexpr std::size_t kPcmFramesPerBlock = kFrameSize / 4;

}  // namespace

// ---- sub-channel ------------------------------------------------------------------
void CdromDrive::State::request_subcode() {
    good(kOpRequestSubcode, fmt::subcode_data(*layout(), head));
}

void CdromDrive::State::request_upc() {
    good(kOpRequestUpc, fmt::upc_data(*layout()));
}

void CdromDrive::State::request_isrc() {
    int track = 0;
    if (const Track* t = fmt::track_at(*layout(), head))
        track = t->number;
    if (!track && !layout()->tracks.empty())
        track = layout()->tracks.front().number;
    good(kOpRequestIsrc, fmt::isrc_data(*layout(), track));
}

// ---- audio play ---------------------------------------------------------------------
void CdromDrive::State::play(const std::vector<std::uint8_t>& p) {
    const std::uint8_t op = kOpAudioPlay;
    const std::uint8_t mode = p[0];
    if (mode != 0x02 && mode != 0x03)
        return error(op, code::kErrBadParameter);
    auto start = fmt::bcd_msf_to_lba(&p[1]);
    auto end = fmt::bcd_msf_to_lba(&p[4]);
    if (!start || !end)
        return error(op, code::kErrBadParameter);
    const DiscLayout& l = *layout();
    std::int32_t s = *start, e = std::min(*end, l.leadout());
    if (mode == 0x02 && paused_at && *paused_at >= s && *paused_at < e)
        s = *paused_at;
    if (s < -kPregapFrames || s >= l.leadout() || s >= e)
        return error(op, code::kErrAudioAddress);
    const Track* t = fmt::track_at(l, s);
    if (t && !t->is_audio())
        return error(op, code::kErrNotAudioTrack);
    stop_read();
    drop_read_ahead();
    if (audio == Audio::Playing)
        stop_audio(false);
    Nanos seek = access_time(head, s);
    head = s;
    cancel_inactivity();
    disc_op = kOpAudioPlay;
    after_cmd(seek, [this, s, e]() {
        good(kOpAudioPlay);
        begin_play(s, e);
    });
}

void CdromDrive::State::begin_play(std::int32_t from, std::int32_t to) {
    audio = Audio::Playing;
    paused_at.reset();
    play_pos = from;
    play_end = to;
    play_origin = clock.now();
    play_origin_pos = from;
    schedule_play_tick();
}

void CdromDrive::State::schedule_play_tick() {
    std::int64_t k = play_pos - play_origin_pos + 1;
    Nanos when = play_origin + static_cast<Nanos>(k) * kSecond / kFramesPerSecond;
    clock.arm(play_timer, when);
}

// One frame of the disc has gone under the head: out through the analog stage.
void CdromDrive::State::play_tick() {
    if (audio != Audio::Playing || !loaded())
        return;
    const DiscLayout& l = disc->layout();
    const Track* t = fmt::track_at(l, play_pos);
    if (t && !t->is_audio()) {
        // The head reached a data track: the drive will not play it.
        finish_play(code::kAttnPlayAborted);
        return;
    }
    if (pcm_sink) {
        // The frame is 16-bit little-endian samples: on a little-endian host it is read
        // straight into them and rendered in place.
        std::int16_t samples[kPcmFramesPerBlock * 2];
        auto* frame = reinterpret_cast<std::uint8_t*>(samples);
        if (!t || !disc->read_frame(play_pos, frame))
            std::fill_n(frame, kFrameSize, std::uint8_t{0});
        if constexpr (std::endian::native != std::endian::little) {
            for (std::size_t i = 0; i < kPcmFramesPerBlock * 2; ++i) {
                const std::uint8_t lo = frame[2 * i], hi = frame[2 * i + 1];
                samples[i] = static_cast<std::int16_t>(lo | (hi << 8));
            }
        }
        render_output(samples, samples, kPcmFramesPerBlock, routing, volume0, volume1);
        pcm_sink(samples, kPcmFramesPerBlock);
    }
    ++play_pos;
    head = play_pos;
    if (play_pos >= play_end) {
        finish_play(code::kAttnPlayEnded);
        return;
    }
    schedule_play_tick();
}

void CdromDrive::State::finish_play(std::uint8_t attn) {
    clock.disarm(play_timer);
    audio = Audio::Idle;
    paused_at.reset();
    raise_attention(attn);
    touch();
}

// A head movement that is not part of the play ends it, paused or not, with no attention.
void CdromDrive::State::end_play() {
    if (audio == Audio::Playing)
        stop_audio(false);
    audio = Audio::Idle;
    paused_at.reset();
}

// Stops a play; a pause keeps the position for a later resume.
void CdromDrive::State::stop_audio(bool pause) {
    clock.disarm(play_timer);
    if (audio == Audio::Playing) {
        audio = pause ? Audio::Paused : Audio::Idle;
        if (pause)
            paused_at = play_pos;
        touch();
    }
}

}  // namespace kova::devices
