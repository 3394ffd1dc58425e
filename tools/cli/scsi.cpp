/*
 * Wraps single SCSI commands to a CD-ROM drive in functions that return decoded values. Each
 * reader sends a CDB through Session::must with a fixed allocation length, then picks fields out
 * of the reply by byte offset, with no status check of its own. read_isrc builds on read_toc and
 * read_position to settle which track it asks about, and set_audio_control reads a mode page,
 * changes it and writes it back. Multi-byte numbers in replies are big-endian.
 */
#include "tools/cli/scsi.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace kova::cli {

std::string msf_text(devices::Msf m) {
    return fmt::format("{:02}:{:02}:{:02}", m.minute, m.second, m.frame);
}

devices::Msf parse_msf(const std::string& text) {
    unsigned m = 0, s = 0, f = 0;
    char tail = 0;
    // The extra %c catches trailing text: "01:02:03" converts three fields, while "01:02:03x"
    // converts four and is refused. The ranges also guarantee that the narrowing casts below lose
    // nothing.
    if (std::sscanf(text.c_str(), "%u:%u:%u%c", &m, &s, &f, &tail) != 3 || m > 99 || s > 59 ||
        f > 74)
        throw UsageError("'" + text +
                         "' is not a time MM:SS:FF (seconds below 60, frames below 75)");
    return {std::uint8_t(m), std::uint8_t(s), std::uint8_t(f)};
}

// Returns a pointer into tracks, or null when the number is absent; it is valid as long as the Toc
// lives and its tracks are unchanged.
const TocTrack* Toc::track(int number) const {
    for (const TocTrack& t : tracks)
        if (t.number == number)
            return &t;
    return nullptr;
}

// A track ends where the next entry begins, and the last one at the lead-out. With tracks at 0 and
// 15000 and a lead-out at 30000, track 1 ends at 15000 and track 2 at 30000. An unknown number
// also yields the lead-out.
std::int32_t Toc::end_of(int number) const {
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].number == number)
            return i + 1 < tracks.size() ? tracks[i + 1].lba : leadout;
    return leadout;
}

Toc read_toc(Session& s, std::uint8_t target, bool msf) {
    // A 4-byte header and 8 bytes for each descriptor: up to 99 tracks and the lead-out.
    const std::uint16_t allocation = 4 + 8 * 100;
    platform::ScsiResult r =
        s.must("READ TOC", cdb::read_toc(msf, 0, allocation, 0), allocation, target);
    const Bytes& d = r.data;
    Toc toc;
    toc.first = d[2];
    toc.last = d[3];
    // The length field does not count its own two bytes, hence the + 2. The buffer's size caps it,
    // so a drive that announces more than was read cannot lead the loop past the end.
    const std::size_t stored = std::min<std::size_t>(be16(d, 0) + 2u, d.size());
    for (std::size_t at = 4; at + 8 <= stored; at += 8) {
        TocTrack t;
        t.adr = d[at + 1] >> 4;
        t.control = d[at + 1] & 0x0F;
        t.number = d[at + 2];
        if (msf) {
            t.msf = {d[at + 5], d[at + 6], d[at + 7]};
            t.lba = devices::msf_to_lba(t.msf);
        } else {
            t.lba = static_cast<std::int32_t>(be32(d, at + 4));
            t.msf = devices::lba_to_msf(t.lba);
        }
        // Two tracks and a lead-out give a length of 26, so stored is 28. Descriptors start at 4,
        // 12 and 20, and 20 + 16 is the first sum above 28, which marks that one as the last.
        if (at + 16 > stored) {  // the last descriptor is the lead-out
            toc.leadout = t.lba;
            toc.leadout_msf = t.msf;
            toc.leadout_point = d[at + 2];
        } else {
            toc.tracks.push_back(t);
        }
    }
    return toc;
}

SessionInfo read_sessions(Session& s, std::uint8_t target) {
    // 12 bytes hold the header and one descriptor, which describes the first track of the last
    // session.
    platform::ScsiResult r =
        s.must("READ TOC (sessions)", cdb::read_toc(false, 0, 12, 1), 12, target);
    const Bytes& d = r.data;
    SessionInfo info;
    info.first = d[2];
    info.last = d[3];
    info.adr = d[5] >> 4;
    info.control = d[5] & 0x0F;
    info.last_first_track = d[6];
    info.last_start = static_cast<std::int32_t>(be32(d, 8));
    return info;
}

namespace {

// Replaces bytes outside printable ASCII with '.', so a reply cannot send control codes to the
// terminal, and drops the spaces that pad SCSI text fields. A short reply gives a shorter string.
std::string trimmed(const Bytes& d, std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < from + count && i < d.size(); ++i)
        text += (d[i] >= 0x20 && d[i] < 0x7F) ? static_cast<char>(d[i]) : '.';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

}  // namespace

Inquiry read_inquiry(Session& s, std::uint8_t target) {
    platform::ScsiResult r = s.must("INQUIRY", cdb::inquiry(36), 36, target);
    const Bytes& d = r.data;
    Inquiry q;
    // raw keeps just the bytes the drive really sent, while the fields below are read from the
    // whole buffer.
    const std::size_t moved = std::min<std::size_t>(r.transferred, d.size());
    q.raw = Bytes(d.begin(), d.begin() + moved);
    // One byte holds both: 0x05 is qualifier 0 with type 5, and 0x7F is qualifier 3 with type
    // 0x1F.
    q.qualifier = d[0] >> 5;
    q.device_type = d[0] & 0x1F;
    q.removable = (d[1] & 0x80) != 0;
    q.version = d[2];
    q.format = d[3] & 0x0F;
    q.additional = d[4];
    q.vendor = trimmed(d, 8, 8);
    q.product = trimmed(d, 16, 16);
    q.revision = trimmed(d, 32, 4);
    return q;
}

Capacity read_capacity(Session& s, std::uint8_t target) {
    platform::ScsiResult r = s.must("READ CAPACITY", cdb::read_capacity(), 8, target);
    // The first number is the address of the last block, as SCSI defines it, so the block count is
    // one more. The second is the block length in bytes.
    return {be32(r.data, 0), be32(r.data, 4)};
}

// Asks for the position in one form and derives the other, so the caller gets both whichever way
// msf is set.
Position read_position(Session& s, bool msf, std::uint8_t target) {
    platform::ScsiResult r =
        s.must("READ SUB-CHANNEL (position)", cdb::read_sub_channel(1, 16, msf), 16, target);
    const Bytes& d = r.data;
    Position p;
    p.audio_status = d[1];
    p.adr = d[5] >> 4;
    p.control = d[5] & 0x0F;
    p.track = d[6];
    p.index = d[7];
    if (msf) {
        p.absolute_msf = {d[9], d[10], d[11]};
        p.relative_msf = {d[13], d[14], d[15]};
        p.absolute = devices::msf_to_lba(p.absolute_msf);
        // A track-relative time has no two-second offset: 00:00:00 is frame 0.
        p.relative = devices::msf_to_lba(p.relative_msf) + devices::kPregapFrames;
    } else {
        p.absolute = static_cast<std::int32_t>(be32(d, 8));
        p.relative = static_cast<std::int32_t>(be32(d, 12));  // negative in a pregap
        p.absolute_msf = devices::lba_to_msf(p.absolute);
        // A time cannot be negative, so the sign is dropped here and remains in p.relative alone.
        p.relative_msf = devices::frames_to_msf(std::abs(p.relative));
    }
    return p;
}

std::optional<std::string> read_mcn(Session& s, std::uint8_t target) {
    platform::ScsiResult r =
        s.must("READ SUB-CHANNEL (catalogue number)", cdb::read_sub_channel(2, 24), 24, target);
    // The top bit of byte 8 says whether the number is valid. The 13 digits follow in bytes 9 to
    // 21.
    if (!(r.data[8] & 0x80))
        return std::nullopt;
    return std::string(r.data.begin() + 9, r.data.begin() + 22);
}

Isrc read_isrc(Session& s, std::uint8_t track, std::uint8_t target) {
    if (track != 0) {
        // The drive reports the ISRC of the track under the head: put the head there first,
        // with a play of no length (a seek).
        Toc toc = read_toc(s, target);
        const TocTrack* t = toc.track(track);
        if (!t)
            throw UsageError(fmt::format("the disc has no track {} (tracks {} to {})", track,
                                         toc.first, toc.last));
        s.must(fmt::format("seek to track {}", track), cdb::play_audio10(std::uint32_t(t->lba), 0),
               0, target);
    } else {
        // No track named: the track under the head, from the current position.
        track = read_position(s, false, target).track;
    }
    platform::ScsiResult r =
        s.must("READ SUB-CHANNEL (ISRC)", cdb::read_sub_channel(3, 24, false, track), 24, target);
    Isrc isrc;
    isrc.track = r.data[6];  // binary, as SCSI track numbers are
    if (r.data[8] & 0x80) {
        std::string code;
        // Bytes that are not printable are skipped, which leaves fewer than 12 characters and
        // makes the length test below reject the code.
        for (std::size_t i = 9; i < 21; ++i)
            if (r.data[i] >= 0x20 && r.data[i] < 0x7F)
                code += static_cast<char>(r.data[i]);
        // A track without an ISRC reads as all zero digits.
        if (code.find_first_not_of('0') != std::string::npos && code.size() == 12)
            isrc.code = code;
    }
    return isrc;
}

void set_block_size(Session& s, std::uint32_t block, std::uint8_t target) {
    // The 12 is the length of the parameter list: a 4-byte header and one 8-byte block descriptor.
    s.must_out(fmt::format("MODE SELECT (block size {})", block), cdb::mode_select(12),
               cdb::mode_select_list(block), target);
}

void set_audio_control(Session& s, bool swap, std::uint8_t left, std::uint8_t right,
                       std::uint8_t target) {
    platform::ScsiResult r =
        s.must("MODE SENSE (CD audio control page)", cdb::mode_sense(0x0E, 255), 255, target);
    // Byte 3 is the length of the block descriptors that precede the page. With one of 8 bytes the
    // page starts at 12 and its 16 bytes end at 28, so byte 0, which does not count itself, must
    // be at least 27.
    const std::size_t at = 4u + r.data[3];
    if (r.data[0] + 1u < at + 16 || (r.data[at] & 0x3F) != 0x0E)
        throw DeviceError("MODE SENSE returned no CD audio control page");
    // The header stays zero, which announces no block descriptor, so the drive's block size is not
    // touched. Copying the page first keeps the settings that are not changed below.
    Bytes list(4 + 16, 0);
    for (std::size_t i = 0; i < 16; ++i)
        list[4 + i] = r.data[at + i];
    list[4] &= 0x3F;                   // PS is not sent back
    list[4 + 8] = swap ? 0x02 : 0x01;  // output 0 takes channel 1 when swapped
    list[4 + 9] = left;
    list[4 + 10] = swap ? 0x01 : 0x02;
    list[4 + 11] = right;
    s.must_out("MODE SELECT (CD audio control page)", cdb::mode_select(std::uint8_t(list.size())),
               list, target);
}

std::string audio_status_name(std::uint8_t status) {
    switch (status) {
        case 0x00:
            return "not supported";
        case 0x11:
            return "playing";
        case 0x12:
            return "paused";
        case 0x13:
            return "completed";
        case 0x14:
            return "stopped by an error";
        case 0x15:
            return "none";
        default:
            return fmt::format("0x{:02X}", status);
    }
}

std::string device_type_name(std::uint8_t type) {
    switch (type) {
        case 0x00:
            return "direct access";
        case 0x05:
            return "CD-ROM";
        case 0x1F:
            return "unknown";
        default:
            return fmt::format("type 0x{:02X}", type);
    }
}

}  // namespace kova::cli
