// What the drive's firmware computes from a disc layout for its answers: BCD and MSF helpers,
// the table of contents in the drive's own result layout, and the sub-channel Q answers
// (position, catalogue number, ISRC). Pure functions: no timing, no registers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/disc.h"

namespace kova::devices::drive_format {

std::uint8_t to_bcd(int value);                 // 0..99
std::optional<int> from_bcd(std::uint8_t bcd);  // nullopt when a nibble is not a digit
// Absolute MSF (binary) <-> LBA, with the 150-frame offset of the disc.
std::int32_t msf_to_lba(int minute, int second, int frame);
void lba_to_msf(std::int32_t lba, int& minute, int& second, int& frame);
// BCD MSF parameters to an LBA; nullopt when a byte is not BCD or out of range.
std::optional<std::int32_t> bcd_msf_to_lba(const std::uint8_t* bcd3);

const Track* find_track(const DiscLayout& layout, int number);
// Track whose pregap or body holds `lba`; null in lead-in, lead-out and gaps between sessions.
const Track* track_at(const DiscLayout& layout, std::int32_t lba);
bool is_multisession(const DiscLayout& layout);
int session_count(const DiscLayout& layout);

// TOC result data (everything after the status and count bytes).
// session 0: the plain form for the whole disc; n: the per-session form, which starts with
// the session number. Empty when the session does not exist.
std::vector<std::uint8_t> toc_data(const DiscLayout& layout, int session);

// Sub-channel Q at `lba` as the 10 data bytes of the position answer.
std::vector<std::uint8_t> subcode_data(const DiscLayout& layout, std::int32_t lba);
// Media catalogue number answer (8 data bytes).
std::vector<std::uint8_t> upc_data(const DiscLayout& layout);
// ISRC answer (10 data bytes) for track `track` (its ISRC may be empty: all codes zero).
std::vector<std::uint8_t> isrc_data(const DiscLayout& layout, int track);
// 6-bit character code of an ISRC character: '0'-'9' -> 0-9, 'A'-'Z' -> 0x11-0x2A.
std::uint8_t isrc_char_code(char c);

}  // namespace kova::devices::drive_format
