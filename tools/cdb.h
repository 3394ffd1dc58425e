// SCSI-2 command descriptor blocks for a CD-ROM unit, built the way a class driver builds
// them, plus the big-endian fields their answers carry. Header-only, so the 32-bit build of
// the tests can use it without the host tools' libraries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/disc.h"

namespace kova::cdb {

using Bytes = std::vector<std::uint8_t>;

inline Bytes test_unit_ready() {
    return {0x00, 0, 0, 0, 0, 0};
}
inline Bytes request_sense(std::uint8_t allocation = 18) {
    return {0x03, 0, 0, 0, allocation, 0};
}
inline Bytes inquiry(std::uint8_t allocation) {
    return {0x12, 0, 0, 0, allocation, 0};
}
inline Bytes read_capacity() {
    return {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// READ(6) and SEEK(6) carry a 21-bit block address.
inline Bytes read6(std::uint32_t lba, std::uint8_t blocks) {
    return {
        0x08, std::uint8_t((lba >> 16) & 0x1F), std::uint8_t(lba >> 8), std::uint8_t(lba), blocks,
        0};
}
inline Bytes seek6(std::uint32_t lba) {
    return {0x0B, std::uint8_t((lba >> 16) & 0x1F), std::uint8_t(lba >> 8), std::uint8_t(lba), 0,
            0};
}

// The ten-byte commands with a block address in bytes 2-5 and a count in bytes 7-8.
inline Bytes address_and_count(std::uint8_t opcode, std::uint8_t byte1, std::uint32_t lba,
                               std::uint16_t count) {
    return {opcode,
            byte1,
            std::uint8_t(lba >> 24),
            std::uint8_t(lba >> 16),
            std::uint8_t(lba >> 8),
            std::uint8_t(lba),
            0,
            std::uint8_t(count >> 8),
            std::uint8_t(count),
            0};
}
inline Bytes read10(std::uint32_t lba, std::uint16_t blocks) {
    return address_and_count(0x28, 0, lba, blocks);
}
inline Bytes seek10(std::uint32_t lba) {
    return address_and_count(0x2B, 0, lba, 0);
}
inline Bytes read_header(bool msf, std::uint32_t lba, std::uint16_t allocation) {
    return address_and_count(0x44, msf ? 0x02 : 0, lba, allocation);
}
inline Bytes play_audio10(std::uint32_t lba, std::uint16_t blocks) {
    return address_and_count(0x45, 0, lba, blocks);
}

inline Bytes play_audio_msf(devices::Msf start, devices::Msf end) {
    return {0x47,        0,          0,          start.minute, start.second,
            start.frame, end.minute, end.second, end.frame,    0};
}
inline Bytes pause_resume(bool resume) {
    return {0x4B, 0, 0, 0, 0, 0, 0, 0, std::uint8_t(resume ? 1 : 0), 0};
}

// `form` 0 is the track list, 1 the session summary.
inline Bytes read_toc(bool msf, std::uint8_t start_track, std::uint16_t allocation,
                      std::uint8_t form = 0) {
    return {0x43,
            std::uint8_t(msf ? 0x02 : 0),
            0,
            0,
            0,
            0,
            start_track,
            std::uint8_t(allocation >> 8),
            std::uint8_t(allocation),
            std::uint8_t(form << 6)};
}

// `format` 1 is the current position, 2 the catalogue number, 3 a track's ISRC. With `subq`
// clear the drive returns only the header.
inline Bytes read_sub_channel(std::uint8_t format, std::uint16_t allocation, bool msf = false,
                              std::uint8_t track = 0, bool subq = true) {
    return {0x42,  std::uint8_t(msf ? 0x02 : 0),  std::uint8_t(subq ? 0x40 : 0), format, 0, 0,
            track, std::uint8_t(allocation >> 8), std::uint8_t(allocation),      0};
}

// `page_control` 0 current values, 1 changeable, 2 default, 3 saved.
inline Bytes mode_sense(std::uint8_t page, std::uint8_t allocation, std::uint8_t page_control = 0) {
    return {0x1A, 0, std::uint8_t((page_control << 6) | (page & 0x3F)), 0, allocation, 0};
}
// PF set: the list is in the SCSI-2 page format.
inline Bytes mode_select(std::uint8_t length) {
    return {0x15, 0x10, 0, 0, length, 0};
}
// A MODE SELECT list: the header (with a block descriptor when `block_length` is not 0), then
// `pages` as they stand.
inline Bytes mode_select_list(std::uint32_t block_length, const Bytes& pages = {}) {
    const std::size_t header = block_length ? 12 : 4;
    Bytes list(header + pages.size(), 0);
    if (block_length) {
        list[3] = 8;
        list[9] = std::uint8_t(block_length >> 16);
        list[10] = std::uint8_t(block_length >> 8);
        list[11] = std::uint8_t(block_length);
    }
    std::copy(pages.begin(), pages.end(), list.begin() + header);
    return list;
}

inline Bytes start_stop_unit(bool start, bool load_eject) {
    return {0x1B, 0, 0, 0, std::uint8_t((start ? 1 : 0) | (load_eject ? 2 : 0)), 0};
}
// Byte 4 as it stands: bit 0 prevents removal (a drive may take any non-zero value as lock).
inline Bytes prevent_allow(std::uint8_t prevent) {
    return {0x1E, 0, 0, 0, prevent, 0};
}

// Big-endian fields of an answer; out of range throws std::out_of_range.
inline std::uint32_t be32(const Bytes& d, std::size_t at) {
    return (std::uint32_t(d.at(at)) << 24) | (std::uint32_t(d.at(at + 1)) << 16) |
           (std::uint32_t(d.at(at + 2)) << 8) | d.at(at + 3);
}
inline std::uint16_t be16(const Bytes& d, std::size_t at) {
    return std::uint16_t((d.at(at) << 8) | d.at(at + 1));
}

}  // namespace kova::cdb
