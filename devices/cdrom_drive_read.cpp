// The drive's read pipeline: the head streaming blocks off the disc at the media rate into
// the read-ahead buffer, the read command's progress through it, and the data port that
// presents one block at a time to the host.
#include <algorithm>

#include "devices/cdrom_drive_state.h"
#include "devices/sector.h"
#include "platform/copy.h"

namespace kova::devices {

using platform::kSecond;
using platform::Nanos;
using namespace drive_hw;
namespace fmt = drive_format;
namespace code = drive_code;

void CdromDrive::State::start_read(const std::vector<std::uint8_t>& p) {
    auto start = fmt::bcd_msf_to_lba(p.data());
    if (!start)
        return error(kOpRead, code::kErrBadParameter);
    std::uint32_t count = (std::uint32_t{p[3]} << 16) | (std::uint32_t{p[4]} << 8) | p[5];
    const DiscLayout& l = *layout();
    if (*start < 0 || *start >= l.leadout())
        return error(kOpRead, code::kErrAddressRange);
    if (audio == Audio::Playing)
        stop_audio(false);
    audio = Audio::Idle;
    paused_at.reset();
    stop_read();
    touch();
    if (count == 0) {
        // A read of nothing is a seek.
        Nanos t = access_time(head, *start);
        head = *start;
        drop_read_ahead();
        disc_op = kOpRead;
        after_cmd(t, [this]() { good(kOpRead); });
        return;
    }
    if (auto bad = block_error(*start))
        return error(kOpRead, *bad);
    read = Read{};
    read.active = true;
    read.next = *start;
    read.end = *start + static_cast<std::int32_t>(count);
    read.change_after = faults.medium_change_after;
    read.change_disc = faults.medium_change_disc;
    faults.medium_change_after.reset();
    faults.medium_change_disc.reset();
    read.cut_block = faults.cut_block;
    read.cut_bytes = faults.cut_bytes;
    faults.cut_block.reset();

    // Blocks the buffer already holds are kept; the head carries on from its end when
    // the start lies within it, otherwise it seeks.
    std::int32_t buffer_end = buffer_first + static_cast<std::int32_t>(buffer.size());
    if (streaming && *start >= buffer_first && *start <= buffer_end) {
        while (!buffer.empty() && buffer_first < *start) {
            if (spare_frames.size() < config.read_ahead_blocks)
                spare_frames.push_back(std::move(buffer.front().bytes));
            buffer.pop_front();
            ++buffer_first;
        }
        present_next();
        reschedule_fetch();
        return;
    }
    buffer.clear();
    streaming = true;
    Nanos t = access_time(head, *start);
    buffer_first = *start;
    head = *start;
    read.seeking = true;
    next_fetch_time = clock.now() + t + kSecond / media_rate();
    reschedule_fetch();
}

// Why block `lba` cannot be read as data in the mode in force, if it cannot.
std::optional<std::uint8_t> CdromDrive::State::block_error(std::int32_t lba) const {
    const Track* t = fmt::track_at(*layout(), lba);
    if (!t || lba < 0)
        return code::kErrAddressRange;
    if (t->is_audio())
        return code::kErrIllegalTrackMode;
    if ((read_mode & kReadMode2048) && t->mode == TrackMode::Mode2Form2)
        return code::kErrIllegalTrackMode;
    return std::nullopt;
}

void CdromDrive::State::stop_read() {
    if (read.active) {
        read.active = false;
        read.seeking = false;
    }
    clear_presented();
    data_ready = false;
}

void CdromDrive::State::drop_read_ahead() {
    streaming = false;
    buffer.clear();
}

std::size_t CdromDrive::State::undelivered_in_buffer() const {
    std::int32_t buffer_end = buffer_first + static_cast<std::int32_t>(buffer.size());
    if (!read.active)
        return 0;
    return static_cast<std::size_t>(std::max(0, buffer_end - read.next));
}

bool CdromDrive::State::want_fetch() const {
    if (!streaming || !spinning() || !layout())
        return false;
    std::int32_t headpos = buffer_first + static_cast<std::int32_t>(buffer.size());
    if (headpos >= layout()->leadout())
        return false;
    if (!fmt::track_at(*layout(), headpos))
        return false;
    std::size_t cap = std::max(1u, config.read_ahead_blocks);
    if (read.active && headpos < read.end)
        return undelivered_in_buffer() < cap;
    // A full buffer whose oldest block the host has not taken yet stops the head: that
    // block would be the one read-ahead throws away.
    if (read.active && buffer.size() >= cap && buffer_first >= read.next)
        return false;
    // Read-ahead past the last request, up to the buffer's size.
    return headpos - read.end < static_cast<std::int32_t>(cap);
}

void CdromDrive::State::reschedule_fetch() {
    clock.disarm(fetch_timer);
    if (!want_fetch())
        return;
    clock.arm(fetch_timer, std::max(next_fetch_time, clock.now()));
}

void CdromDrive::State::fetch_one() {
    if (!want_fetch())
        return;
    std::int32_t lba = buffer_first + static_cast<std::int32_t>(buffer.size());
    std::size_t cap = std::max(1u, config.read_ahead_blocks);
    Frame frame;
    if (buffer.size() >= cap) {
        frame = std::move(buffer.front());  // its storage is reused
        buffer.pop_front();
        ++buffer_first;
    } else if (!spare_frames.empty()) {
        frame.bytes = std::move(spare_frames.back());
        spare_frames.pop_back();
    }
    // The disc writes the whole frame (but for the parity of a frame it leaves without):
    // a reused frame needs no clearing first.
    frame.bytes.resize(kFrameSize);
    const Disc::FrameRead got = disc->read_frame_data(lba, frame.bytes.data());
    if (got == Disc::FrameRead::Missing)
        frame.bytes.clear();  // the disc cannot supply this block: kept as an unreadable one
    frame.without_parity = got == Disc::FrameRead::WithoutParity;
    buffer.push_back(std::move(frame));
    head = lba + 1;
    read.seeking = false;
    next_fetch_time = clock.now() + kSecond / media_rate();
    touch();
    if (read.active && !data_available())
        present_next();
    reschedule_fetch();
}

// Puts the next block of the read at the data port, or finishes the read.
void CdromDrive::State::present_next() {
    if (!read.active || data_available())
        return;
    if (read.change_after && read.delivered >= *read.change_after) {
        DiscPtr next = read.change_disc ? read.change_disc : disc;
        swap_disc_now(next);
        return;
    }
    if (read.next >= read.end) {
        read.active = false;
        after_cmd(config.result_latency, [this]() { good(kOpRead); });
        return;
    }
    if (auto bad = block_error(read.next)) {
        read.active = false;
        busy = false;
        after_cmd(config.result_latency, [this, c = *bad]() { error(kOpRead, c); });
        return;
    }
    if (read.cut_block && read.delivered == *read.cut_block && read.cut_bytes == 0) {
        read.active = false;
        error(kOpRead, code::kErrReadError);
        return;
    }
    std::int32_t idx = read.next - buffer_first;
    if (idx < 0 || idx >= static_cast<std::int32_t>(buffer.size()))
        return;  // not read yet
    Frame& f = buffer[static_cast<std::size_t>(idx)];
    if (f.bytes.empty()) {
        // An unrecoverable read error: the blocks before it have gone to the host. The buffer
        // is dropped, so a retry reads the disc again.
        read.active = false;
        busy = false;
        drop_read_ahead();
        after_cmd(config.result_latency, [this]() { error(kOpRead, code::kErrReadError); });
        return;
    }
    const Track* t = fmt::track_at(*layout(), read.next);
    if (read_mode & kReadMode2048) {
        presented_offset = (t && t->mode == TrackMode::Mode1) ? 16 : 24;
        presented_size = kUserSize;
    } else {
        if (f.without_parity) {
            sector::add_parity(f.bytes.data());
            f.without_parity = false;
        }
        presented_offset = 12;
        presented_size = kRawNoSyncSize;
    }
    presented_block = read.next;
    presented_pos = 0;
    data_ready = true;
    busy = false;
}

std::uint8_t CdromDrive::State::read_data_byte() {
    if (!data_available())
        return 0x00;
    std::uint8_t b = presented_bytes()[presented_pos++];
    if (read.cut_block && read.delivered == *read.cut_block && presented_pos >= read.cut_bytes &&
        data_available()) {
        // The block ends here: the rest is dropped and the read fails at once.
        clear_presented();
        data_ready = false;
        read.active = false;
        error(kOpRead, code::kErrReadError);
        return b;
    }
    if (!data_available()) {
        ++read.delivered;
        ++read.next;
        clear_presented();
        present_next();
        reschedule_fetch();
    }
    return b;
}

// The data bytes that read_data_byte would hand over with no other effect: all of the block
// but its last byte (which ends the block) and, in a block the cut fault ends early, all
// before the byte that cuts it. With no block at the port every byte reads 0x00.
std::size_t CdromDrive::State::read_data_run(std::uint8_t* out, std::size_t max) {
    if (!data_available()) {
        std::fill_n(out, max, std::uint8_t{0});
        return max;
    }
    std::size_t limit = presented_size - 1;
    if (read.cut_block && read.delivered == *read.cut_block)
        limit = std::min<std::size_t>(limit, read.cut_bytes ? read.cut_bytes - 1 : 0);
    const std::size_t n = limit > presented_pos ? std::min(max, limit - presented_pos) : 0;
    platform::copy_bytes(out, presented_bytes() + presented_pos, n);
    presented_pos += n;
    return n;
}

// The medium-change fault: the disc is taken out and put back (or another put in).
void CdromDrive::State::swap_disc_now(DiscPtr next) {
    lose_disc(false);  // fails the read with 0x2D
    disc = std::move(next);
    disc_arrived();
}

}  // namespace kova::devices
