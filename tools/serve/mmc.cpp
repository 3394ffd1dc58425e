#include "tools/serve/mmc.h"

#include <fmt/format.h>

#include <algorithm>

#include "tools/cdb.h"

namespace kova::serve {

namespace {

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}
using cdb::be16;
using cdb::be32;

// FNV-1a, 64 bits: a stable value from a name, not a secret.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

constexpr unsigned kSpeed1x = 176;  // kB/s, as MMC counts one CD speed

}  // namespace

// --- INQUIRY -------------------------------------------------------------------------------

Bytes standard_inquiry(const Bytes& unit_data) {
    Bytes d(36, 0);
    std::copy_n(unit_data.begin(), std::min<std::size_t>(36, unit_data.size()), d.begin());
    d[2] = 0x05;  // SPC-3: what the front end answers (per-nexus attention, VPD, REPORT LUNS)
    d[3] = 0x02;  // response data format 2
    d[4] = 31;    // the 36 bytes there are
    return d;
}

std::string unit_serial(const std::string& target_name, unsigned lun) {
    return fmt::format("{:012X}",
                       fnv1a(fmt::format("{}/{}", target_name, lun)) & 0xFFFFFFFFFFFFull);
}

std::optional<Bytes> vpd_page(std::uint8_t page, std::uint8_t device_type,
                              const std::string& vendor_product, const std::string& target_name,
                              unsigned lun) {
    Bytes d(4, 0);
    d[0] = device_type;
    d[1] = page;
    auto body = [&](const Bytes& b) {
        d.insert(d.end(), b.begin(), b.end());
        put16(d, 2, std::uint32_t(d.size() - 4));
        return d;
    };
    const std::string serial = unit_serial(target_name, lun);
    switch (page) {
        case 0x00:
            return body({0x00, 0x80, 0x83});
        case 0x80:
            return body(Bytes(serial.begin(), serial.end()));
        case 0x83: {
            Bytes b;
            // T10 vendor identification: vendor and product as the unit names them, then the
            // serial (ASCII, logical unit).
            const std::string t10 = vendor_product + serial;
            b.insert(b.end(), {0x02, 0x01, 0x00, std::uint8_t(t10.size())});
            b.insert(b.end(), t10.begin(), t10.end());
            // SCSI name string (UTF-8, logical unit): the target's name and the LUN, padded
            // with NULs to a multiple of 4.
            std::string name = fmt::format("{},L,0x{:016X}", target_name, lun);
            const std::size_t padded = (name.size() + 1 + 3) & ~std::size_t{3};
            b.insert(b.end(), {0x03, 0x08, 0x00, std::uint8_t(padded)});
            b.insert(b.end(), name.begin(), name.end());
            b.resize(b.size() + padded - name.size(), 0);
            return body(b);
        }
        default:
            return std::nullopt;
    }
}

// --- mode pages ------------------------------------------------------------------------------

Bytes capabilities_page(const DriveFacts& f) {
    Bytes p(22, 0);
    p[0] = 0x2A;
    p[1] = 20;
    p[2] = 0x00;                  // reads no CD-R, CD-RW or DVD media
    p[3] = 0x00;                  // writes none
    p[4] = 0x01 | 0x40;           // audio play; multi-session discs
    p[5] = 0x20 | 0x40;           // ISRC and catalogue number; no CD-DA reading
    p[6] = 0x01 | 0x08 | 1 << 5;  // lock, eject, a tray
    if (f.locked)
        p[6] |= 0x02;  // lock state: removal prevented now
    p[7] = 0x01;       // each channel's volume of its own (page 0x0E)
    const unsigned max = (f.double_speed ? 2 : 1) * kSpeed1x;
    const unsigned current = (f.double_speed && f.current_double ? 2 : 1) * kSpeed1x;
    put16(p, 8, max);
    put16(p, 10, 256);  // volume levels
    put16(p, 12, f.buffer_kib);
    put16(p, 14, current);
    return p;
}

Bytes mode_sense10_from6(const Bytes& six) {
    if (six.size() < 4)
        return {};
    const std::size_t total = std::min<std::size_t>(six.size(), std::size_t(six[0]) + 1);
    Bytes ten(8, 0);
    ten[2] = six[1];  // medium type
    ten[3] = six[2];  // device-specific parameter
    ten[7] = six[3];  // block descriptor length
    ten.insert(ten.end(), six.begin() + 4,
               six.begin() + static_cast<long>(std::max<std::size_t>(4, total)));
    put16(ten, 0, std::uint32_t(ten.size() - 2));
    return ten;
}

Bytes append_page(const Bytes& six, const Bytes& page) {
    if (six.size() < 4)
        return six;
    const std::size_t total = std::min<std::size_t>(six.size(), std::size_t(six[0]) + 1);
    Bytes d(six.begin(), six.begin() + static_cast<long>(total));
    d.insert(d.end(), page.begin(), page.end());
    d[0] = std::uint8_t(std::min<std::size_t>(255, d.size() - 1));
    return d;
}

Bytes mode_answer(const Bytes& page, bool ten) {
    Bytes d(ten ? 8 : 4, 0);
    d.insert(d.end(), page.begin(), page.end());
    if (ten)
        put16(d, 0, std::uint32_t(d.size() - 2));
    else
        d[0] = std::uint8_t(d.size() - 1);
    return d;
}

// --- GET CONFIGURATION --------------------------------------------------------------------

Bytes configuration(std::uint8_t request_type, std::uint16_t start, const DriveFacts& f) {
    struct Feature {
        std::uint16_t code;
        bool persistent, current;
        Bytes data;
    };
    const bool cd = f.media_present;
    const std::vector<Feature> features = {
        // Profile list: CD-ROM, current with a disc in.
        {0x0000, true, true, {0x00, 0x08, std::uint8_t(cd ? 0x01 : 0x00), 0x00}},
        // Core: the SCSI family of interfaces.
        {0x0001, true, true, {0x00, 0x00, 0x00, 0x01}},
        // Morphing: changes are polled (GET EVENT STATUS NOTIFICATION), not announced.
        {0x0002, true, true, {0x00, 0x00, 0x00, 0x00}},
        // Removable medium: a tray, eject, lock (no prevent jumper).
        {0x0003, true, true, {std::uint8_t(1 << 5 | 0x08 | 0x01), 0x00, 0x00, 0x00}},
        // CD read: no CD-Text, no C2 pointers, no digital audio play.
        {0x001E, false, cd, {0x00, 0x00, 0x00, 0x00}},
        // CD external audio play: the analog output, each channel's volume, 256 levels.
        {0x0103, false, cd, {0x01, 0x00, 0x01, 0x00}},
    };
    Bytes d(8, 0);
    put16(d, 6, cd ? 0x0008 : 0x0000);  // the current profile
    for (const Feature& feature : features) {
        if (feature.code < start)
            continue;
        if (request_type == 1 && !feature.current)
            continue;
        if (request_type == 2 && feature.code != start)
            continue;
        d.insert(d.end(),
                 {std::uint8_t(feature.code >> 8), std::uint8_t(feature.code),
                  std::uint8_t((feature.persistent ? 0x02 : 0) | (feature.current ? 0x01 : 0)),
                  std::uint8_t(feature.data.size())});
        d.insert(d.end(), feature.data.begin(), feature.data.end());
    }
    put32(d, 0, std::uint32_t(d.size() - 4));
    return d;
}

// --- GET EVENT STATUS NOTIFICATION ---------------------------------------------------------

Bytes event_status(std::uint8_t class_request, std::uint8_t event, const DriveFacts& f) {
    constexpr std::uint8_t kMediaClass = 0x10;
    if (!(class_request & kMediaClass)) {
        Bytes d = {0x00, 0x02, 0x80, kMediaClass};  // no event available of what was asked
        return d;
    }
    Bytes d = {0x00,  0x06,
               0x04,  kMediaClass,
               event, std::uint8_t((f.media_present ? 0x02 : 0) | (f.tray_open ? 0x01 : 0)),
               0x00,  0x00};
    return d;
}

// --- the table of contents ------------------------------------------------------------------

std::optional<Toc> parse_toc(const Bytes& track_form, const Bytes& session_form) {
    if (track_form.size() < 12 || session_form.size() < 12)
        return std::nullopt;
    Toc toc;
    toc.first = track_form[2];
    toc.last = track_form[3];
    const std::size_t end = std::min<std::size_t>(track_form.size(), 2 + be16(track_form, 0));
    for (std::size_t at = 4; at + 8 <= end; at += 8) {
        const std::uint8_t number = track_form[at + 2];
        const std::uint32_t lba = be32(track_form, at + 4);
        if (number == 0xAA) {
            toc.lead_out = lba;
            continue;
        }
        toc.tracks.push_back({number, std::uint8_t(track_form[at + 1] & 0x0F), lba});
    }
    if (toc.tracks.empty() || toc.lead_out == 0)
        return std::nullopt;
    toc.first_session = session_form[2];
    toc.last_session = session_form[3];
    toc.last_session_first_track = session_form[6];
    return toc;
}

Bytes disc_information(const Toc& toc) {
    Bytes d(34, 0);
    put16(d, 0, 32);
    d[2] = 3 << 2 | 2;  // the last session complete, the disc complete
    d[3] = toc.first;
    d[4] = toc.last_session;
    d[5] = toc.last_session_first_track;
    d[6] = toc.last;
    d[8] = 0x00;               // CD-DA or CD-ROM
    put32(d, 16, 0xFFFFFFFF);  // no lead-in of another session to come
    put32(d, 20, 0xFFFFFFFF);
    return d;
}

std::optional<Bytes> track_information(const Toc& toc, std::uint8_t type, std::uint32_t number) {
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < toc.tracks.size(); ++i) {
        const TocTrack& t = toc.tracks[i];
        const std::uint32_t end = i + 1 < toc.tracks.size() ? toc.tracks[i + 1].lba : toc.lead_out;
        if ((type == 0 && number >= t.lba && number < end) || (type == 1 && number == t.number) ||
            (type == 2 &&
             ((number == toc.last_session && t.number == toc.last_session_first_track) ||
              (number == toc.first_session && i == 0))))
            index = i;
        if (index)
            break;
    }
    if (!index)
        return std::nullopt;
    const TocTrack& t = toc.tracks[*index];
    const std::uint32_t end =
        *index + 1 < toc.tracks.size() ? toc.tracks[*index + 1].lba : toc.lead_out;
    Bytes d(36, 0);
    put16(d, 0, 34);
    d[2] = t.number;
    // Tracks before the last session's first one are counted in the first session: the
    // table says no more about where sessions between them begin.
    d[3] = t.number >= toc.last_session_first_track ? toc.last_session : toc.first_session;
    d[5] = t.control;
    d[6] = (t.control & 0x04) ? 0x01 : 0x0F;  // mode 1 data, or not a data track
    put32(d, 8, t.lba);
    put32(d, 24, end - t.lba);
    put32(d, 28, end - 1);
    return d;
}

// --- lengths ---------------------------------------------------------------------------------

std::optional<std::uint32_t> answer_length(const std::uint8_t* cdb, const Bytes& d) {
    switch (cdb[0]) {
        case 0x03:  // REQUEST SENSE
            return d.size() >= 8 ? std::optional(8u + d[7]) : std::nullopt;
        case 0x1A:  // MODE SENSE(6)
            return d.size() >= 1 ? std::optional(1u + d[0]) : std::nullopt;
        case 0x25:  // READ CAPACITY
        case 0x44:  // READ HEADER
            return 8;
        case 0x42:  // READ SUB-CHANNEL
            return d.size() >= 4 ? std::optional(4u + be16(d, 2)) : std::nullopt;
        case 0x43:  // READ TOC
            return d.size() >= 2 ? std::optional(2u + be16(d, 0)) : std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace kova::serve
