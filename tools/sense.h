// Fixed-format sense data (SCSI-2), built and read one way by the tools: the kova program
// reports the sense of a result, the iSCSI target answers with sense data of its own.
// Header-only, like cdb.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kova::sense {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFixedSize = 18;
constexpr std::uint8_t kCurrentFixed = 0x70;  // response code: a current error, fixed format
constexpr std::size_t kKeyByte = 2;
constexpr std::size_t kAdditionalLengthByte = 7;
constexpr std::size_t kAscByte = 12;
constexpr std::size_t kAscqByte = 13;

// 18 bytes: a current error with the key, ASC and ASCQ and the additional length of the rest,
// every other byte 0.
inline Bytes fixed(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    Bytes s(kFixedSize, 0);
    s[0] = kCurrentFixed;
    s[kKeyByte] = key;
    s[kAdditionalLengthByte] = std::uint8_t(kFixedSize - kAdditionalLengthByte - 1);
    s[kAscByte] = asc;
    s[kAscqByte] = ascq;
    return s;
}

struct Fields {
    std::uint8_t key = 0;  // the sense key, the low four bits of its byte
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
};

// The key, ASC and ASCQ of sense data that is long enough to hold them all.
inline std::optional<Fields> fields(const Bytes& sense) {
    if (sense.size() <= kAscqByte)
        return std::nullopt;
    return Fields{std::uint8_t(sense[kKeyByte] & 0x0F), sense[kAscByte], sense[kAscqByte]};
}

}  // namespace kova::sense
