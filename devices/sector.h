// CD-ROM sector encoding (ECMA-130): the sync field, the header, the EDC and the P and Q parity
// (RSPC) that a drive finds on the disc around 2048 bytes of user data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova::devices::sector {

// Byte offsets within a 2352-byte frame.
constexpr int kSyncSize = 12;
constexpr int kHeaderOffset = 12;  // minute, second, frame (BCD), mode
constexpr int kMode1DataOffset = 16;
constexpr int kMode1EdcOffset = 2064;   // over bytes 0..2063
constexpr int kMode1ZeroOffset = 2068;  // 8 zero bytes
constexpr int kSubheaderOffset = 16;    // mode 2: 4 bytes, repeated
constexpr int kMode2DataOffset = 24;
constexpr int kForm1EdcOffset = 2072;  // over bytes 16..2071
constexpr int kForm2EdcOffset = 2348;  // over bytes 16..2347
constexpr int kForm2UserSize = 2324;
constexpr int kPParityOffset = 2076;  // 172 bytes
constexpr int kQParityOffset = 2248;  // 104 bytes

// Mode 2 subheader submode bits.
constexpr std::uint8_t kSubmodeEof = 0x80;
constexpr std::uint8_t kSubmodeForm2 = 0x20;
constexpr std::uint8_t kSubmodeData = 0x08;
constexpr std::uint8_t kSubmodeAudio = 0x04;
constexpr std::uint8_t kSubmodeVideo = 0x02;
constexpr std::uint8_t kSubmodeEor = 0x01;

struct Subheader {
    std::uint8_t file = 0, channel = 0, submode = kSubmodeData, coding = 0;
};

std::uint8_t to_bcd(int value);    // 0..99
int from_bcd(std::uint8_t value);  // -1 when not BCD

// 32-bit EDC over `n` bytes: CRC with polynomial (x^16+x^15+x^2+1)(x^16+x^2+x+1), least
// significant bit first, stored least significant byte first.
std::uint32_t edc(const std::uint8_t* data, std::size_t n);

void write_sync(std::uint8_t* frame);
void write_header(std::uint8_t* frame, std::int32_t lba, std::uint8_t mode);

// P and Q parity over bytes 12..2075 (header through the mode 1 zero field / form 1 EDC).
// Writes bytes 2076..2351.
void write_ecc(std::uint8_t* frame);

// Whole frames from user data.
void encode_mode1(std::int32_t lba, const std::uint8_t* user2048, std::uint8_t* frame);
void encode_mode2_form1(std::int32_t lba, Subheader sh, const std::uint8_t* user2048,
                        std::uint8_t* frame);
void encode_mode2_form2(std::int32_t lba, Subheader sh, const std::uint8_t* user2324,
                        std::uint8_t* frame);
// The same frames in two steps: everything up to the EDC (sync, header, subheader, user data),
// then the EDC and parity, which only a read of the whole frame needs. add_parity takes the
// encoding from the frame's own mode byte and form bit; it leaves a mode 0 frame alone. The
// user data may be given where it goes in `frame` already (it is then left as it is).
void encode_mode1_without_parity(std::int32_t lba, const std::uint8_t* user2048,
                                 std::uint8_t* frame);
void encode_mode2_form1_without_parity(std::int32_t lba, Subheader sh, const std::uint8_t* user2048,
                                       std::uint8_t* frame);
void encode_mode2_form2_without_parity(std::int32_t lba, Subheader sh, const std::uint8_t* user2324,
                                       std::uint8_t* frame);
void add_parity(std::uint8_t* frame);

// Mode 0: header and 2336 zero bytes (blank blocks of a data track's pregap on some discs).
void encode_mode0(std::int32_t lba, std::uint8_t* frame);

}  // namespace kova::devices::sector
