/*
 * Turns a disc layout into the byte strings a drive returns for its table of contents, position,
 * catalogue number and ISRC. Each answer function looks up the track or session it needs, then
 * packs control bits, BCD times and digits through the small helpers. No state is kept between
 * calls. Lookups that fail give an empty or zero-filled answer rather than an error, so callers
 * must tell those apart from real data.
 */
#include "devices/drive_format.h"

#include <algorithm>
#include <cstdlib>

namespace kova::devices::drive_format {

namespace {

// Track numbers in BCD end at 0x99, so these point values cannot be mistaken for a track entry.
constexpr std::uint8_t kPointFirstTrack = 0xA0;
constexpr std::uint8_t kPointLastTrack = 0xA1;
constexpr std::uint8_t kPointLeadout = 0xA2;
constexpr std::uint8_t kPointNextArea = 0xB0;
constexpr std::uint8_t kPointLeadin = 0xC0;
constexpr std::uint8_t kAdrQPosition = 1;
constexpr std::uint8_t kAdrMultisession = 5;
// Lead-out of the first session plus the lead-in and pregap of the next: 1:30 + 1:00 + 0:02.
constexpr std::int32_t kFirstSessionGap = 11400;
// Later sessions have a 0:30 lead-out: 0:30 + 1:00 + 0:02.
constexpr std::int32_t kLaterSessionGap = 6900;

// Appends three BCD bytes of absolute time; LBA 0 becomes 00 02 00.
void push_msf(std::vector<std::uint8_t>& out, std::int32_t lba) {
    int m, s, f;
    lba_to_msf(lba, m, s, f);
    out.push_back(to_bcd(m));
    out.push_back(to_bcd(s));
    out.push_back(to_bcd(f));
}

// Control goes in the high nibble and ADR in the low one: a data track with control 4 and ADR 1
// gives 0x41.
std::uint8_t control_adr(const Track& t, std::uint8_t adr) {
    return static_cast<std::uint8_t>(((t.control & 0x0F) << 4) | (adr & 0x0F));
}

}  // namespace

// Out-of-range values are clamped to 0 or 99, which keeps both nibbles decimal; 45 becomes 0x45.
std::uint8_t to_bcd(int value) {
    if (value < 0)
        value = 0;
    if (value > 99)
        value = 99;
    return static_cast<std::uint8_t>(((value / 10) << 4) | (value % 10));
}

std::optional<int> from_bcd(std::uint8_t bcd) {
    int hi = bcd >> 4, lo = bcd & 0x0F;
    if (hi > 9 || lo > 9)
        return std::nullopt;
    return hi * 10 + lo;
}

std::int32_t msf_to_lba(int minute, int second, int frame) {
    return (minute * 60 + second) * kFramesPerSecond + frame - kPregapFrames;
}

void lba_to_msf(std::int32_t lba, int& minute, int& second, int& frame) {
    // Addresses before LBA -150 are clamped, so the divisions below never produce negative fields.
    std::int32_t a = lba + kPregapFrames;
    if (a < 0)
        a = 0;
    frame = a % kFramesPerSecond;
    std::int32_t secs = a / kFramesPerSecond;
    second = secs % 60;
    minute = secs / 60;
}

std::optional<std::int32_t> bcd_msf_to_lba(const std::uint8_t* bcd3) {
    auto m = from_bcd(bcd3[0]), s = from_bcd(bcd3[1]), f = from_bcd(bcd3[2]);
    // Minutes may run to 99, the largest BCD value, while seconds and frames must stay within a
    // real MSF time.
    if (!m || !s || !f || *s > 59 || *f > 74)
        return std::nullopt;
    return msf_to_lba(*m, *s, *f);
}

const Track* find_track(const DiscLayout& layout, int number) {
    for (const Track& t : layout.tracks)
        if (t.number == number)
            return &t;
    return nullptr;
}

const Track* track_at(const DiscLayout& layout, std::int32_t lba) {
    for (const Track& t : layout.tracks)
        if (lba >= t.start - t.pregap && lba < t.start + t.length)
            return &t;
    return nullptr;
}

bool is_multisession(const DiscLayout& layout) {
    // Type 0x20 counts even with a single session, so such a disc still gets the B0 and C0 entries
    // in its TOC.
    return layout.disc_type == 0x20 || layout.sessions.size() > 1;
}

int session_count(const DiscLayout& layout) {
    return static_cast<int>(layout.sessions.size());
}

std::vector<std::uint8_t> toc_data(const DiscLayout& layout, int session) {
    std::vector<std::uint8_t> out;
    if (layout.sessions.empty() || layout.tracks.empty())
        return out;
    // The longest answer, allocated once: the session byte, five bytes for each track and for
    // A0, A1 and A2, nine for B0 and C0. (Growing it insert by insert also trips a false
    // stringop-overflow in GCC 12 at -O3.)
    out.reserve(1 + 5 * (layout.tracks.size() + 3) + 2 * 9);
    const Session* sess = nullptr;
    int first, last;
    std::int32_t leadout;
    // The whole-disc form spans the first to the last track and uses the final lead-out. Its
    // session pointer is the last session, which decides the gap used for B0 below.
    if (session == 0) {
        first = layout.tracks.front().number;
        last = layout.tracks.back().number;
        leadout = layout.leadout();
        sess = &layout.sessions.back();
    } else {
        for (const Session& s : layout.sessions)
            if (s.number == session)
                sess = &s;
        if (!sess)
            return out;
        first = sess->first_track;
        last = sess->last_track;
        leadout = sess->leadout;
        out.push_back(static_cast<std::uint8_t>(session));
    }
    const Track* ft = find_track(layout, first);
    const Track* lt = find_track(layout, last);
    // Returns a fresh empty vector because out may already hold the session byte, and a lone byte
    // would look like an answer.
    if (!ft || !lt)
        return {};

    // The A0 and A1 entries carry a track number where other entries have minutes, and A0 puts the
    // disc type in the seconds place.
    out.insert(out.end(), {control_adr(*ft, kAdrQPosition), kPointFirstTrack, to_bcd(first),
                           layout.disc_type, 0});
    out.insert(out.end(), {control_adr(*lt, kAdrQPosition), kPointLastTrack, to_bcd(last), 0, 0});
    out.push_back(control_adr(*lt, kAdrQPosition));
    out.push_back(kPointLeadout);
    push_msf(out, leadout);

    if (is_multisession(layout)) {
        // Next possible program area after this session, and the disc's maximum lead-out.
        const bool first_session = sess->number == layout.sessions.front().number;
        // The C0 entry accompanies the whole-disc form and the first session; later sessions get
        // B0 alone, with a pointer count of 1.
        const bool with_leadin = session == 0 || first_session;
        out.push_back(control_adr(*ft, kAdrMultisession));
        out.push_back(kPointNextArea);
        // With a first session's lead-out at LBA 1000, the next program area is at 12400, sent as
        // 02 47 25.
        push_msf(out, leadout + (first_session ? kFirstSessionGap : kLaterSessionGap));
        out.push_back(with_leadin ? 0x02 : 0x01);  // mode-5 pointers in this lead-in
        // These bytes are already BCD, so they bypass push_msf.
        out.insert(out.end(), {0x79, 0x59, 0x74});
        if (with_leadin) {
            // Start of the disc's first lead-in (ATIP), 97:26:66.
            out.insert(out.end(), {control_adr(*ft, kAdrMultisession), kPointLeadin, 0, 0, 0, 0,
                                   0x97, 0x26, 0x66});
        }
    }

    for (const Track& t : layout.tracks) {
        // In the per-session form this leaves out the tracks of other sessions.
        if (t.number < first || t.number > last)
            continue;
        // An ADR of 0 in the layout falls back to 1, the position mode.
        out.push_back(control_adr(t, t.adr ? t.adr : kAdrQPosition));
        out.push_back(to_bcd(t.number));
        push_msf(out, t.start);
    }
    return out;
}

// Bytes 3-5 hold the relative time and 7-9 the absolute time; byte 6 between them stays zero.
std::vector<std::uint8_t> subcode_data(const DiscLayout& layout, std::int32_t lba) {
    std::vector<std::uint8_t> out(10, 0);
    const Track* t = track_at(layout, lba);
    int m, s, f;
    if (!t) {
        // Lead-out (or a gap between sessions): track AA, time counted from the lead-out start.
        const Track* last = layout.tracks.empty() ? nullptr : &layout.tracks.back();
        out[0] = last ? control_adr(*last, kAdrQPosition) : kAdrQPosition;
        out[1] = 0xAA;
        out[2] = 0x01;
        // Counting starts at the last session's lead-out, so an uncovered block before it reports
        // a relative time of zero.
        std::int32_t rel = std::max<std::int32_t>(0, lba - layout.leadout());
        lba_to_msf(rel - kPregapFrames, m, s, f);
    } else {
        out[0] = control_adr(*t, kAdrQPosition);
        out[1] = to_bcd(t->number);
        const bool pregap = lba < t->start;
        out[2] = pregap ? 0x00 : 0x01;
        // In a 150-block pregap the first block reports 00:02:00 and the last 00:00:01; the count
        // then restarts from zero at the track's start.
        std::int32_t rel = pregap ? t->start - lba : lba - t->start;
        // Subtracting the pregap cancels the offset lba_to_msf adds, so a difference of 75 frames
        // comes out as 00:01:00.
        lba_to_msf(rel - kPregapFrames, m, s, f);
    }
    out[3] = to_bcd(m);
    out[4] = to_bcd(s);
    out[5] = to_bcd(f);
    lba_to_msf(lba, m, s, f);
    out[7] = to_bcd(m);
    out[8] = to_bcd(s);
    out[9] = to_bcd(f);
    return out;
}

std::vector<std::uint8_t> upc_data(const DiscLayout& layout) {
    std::vector<std::uint8_t> out(8, 0);
    bool valid =
        layout.mcn.size() == 13 && std::all_of(layout.mcn.begin(), layout.mcn.end(),
                                               [](char c) { return c >= '0' && c <= '9'; });
    // A missing or malformed number leaves all eight bytes zero, including the leading byte that
    // is 1 for a valid one.
    if (!valid)
        return out;
    out[0] = 0x01;
    // Thirteen digits fill fourteen nibbles, high nibble first, with a zero at the end:
    // "4006381333931" becomes 40 06 38 13 33 93 10.
    for (int i = 0; i < 14; ++i) {
        int digit = i < 13 ? layout.mcn[i] - '0' : 0;
        out[1 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? digit << 4 : digit);
    }
    return out;
}

std::uint8_t isrc_char_code(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'Z')
        return static_cast<std::uint8_t>(0x11 + (c - 'A'));
    if (c >= 'a' && c <= 'z')
        return static_cast<std::uint8_t>(0x11 + (c - 'a'));
    // An unsupported character gets the same code as '0', so the result cannot show that it was
    // invalid.
    return 0;
}

std::vector<std::uint8_t> isrc_data(const DiscLayout& layout, int track) {
    std::vector<std::uint8_t> out(10, 0);
    const Track* t = find_track(layout, track);
    if (!t)
        return out;
    out[0] = static_cast<std::uint8_t>(track);  // binary, unlike the position report's BCD
    out[1] = control_adr(*t, kAdrQPosition);
    // Without a 12-character ISRC, the track number and control byte are still reported and the
    // code bytes stay zero.
    if (t->isrc.size() != 12)
        return out;
    // Country and owner: five 6-bit codes, most significant bit first, in bytes 2-5.
    std::uint32_t bits = 0;
    for (int i = 0; i < 5; ++i)
        bits = (bits << 6) | isrc_char_code(t->isrc[i]);
    // Five codes make 30 bits, and the shift aligns them to the top of 32. "DEKVA" gives 51 56 E6
    // 44.
    bits <<= 2;
    out[2] = static_cast<std::uint8_t>(bits >> 24);
    out[3] = static_cast<std::uint8_t>(bits >> 16);
    out[4] = static_cast<std::uint8_t>(bits >> 8);
    out[5] = static_cast<std::uint8_t>(bits);
    // Year and serial: seven digits as BCD nibbles, then a zero nibble.
    for (int i = 0; i < 8; ++i) {
        // The eighth position is the padding nibble, so "9400001" becomes 94 00 00 10.
        char c = i < 7 ? t->isrc[5 + i] : '0';
        int digit = (c >= '0' && c <= '9') ? c - '0' : 0;
        out[6 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? digit << 4 : digit);
    }
    return out;
}

}  // namespace kova::devices::drive_format
