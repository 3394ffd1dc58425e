// iSCSI text keys (RFC 7143): "key=value" pairs, each ended by a NUL, as carried by Login and
// Text PDUs. Parsing checks names, lengths and counts before anything is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/serve/pdu.h"

namespace kova::serve {

struct KeyValue {
    std::string key, value;
};

constexpr std::size_t kMaxKeyName = 63;
constexpr std::size_t kMaxKeyValue = 8192;  // binary CHAP values are the longest
constexpr std::size_t kMaxKeys = 256;

// The pairs of a text segment (trailing NUL padding ignored). Returns nullopt and says why in
// `error` for a pair without '=', a bad or over-long name, an over-long value, a key given
// twice or too many keys.
std::optional<std::vector<KeyValue>> parse_text(const std::uint8_t* data, std::size_t size,
                                                std::string* error);

void append_key(Bytes& out, std::string_view key, std::string_view value);

// A number as keys carry them: decimal, or hexadecimal with 0x. Nullopt when it is not one
// or does not fit 32 bits.
std::optional<std::uint32_t> parse_key_number(std::string_view text);

// A binary value: 0x followed by hex digits, or 0b followed by base64. Nullopt when malformed.
std::optional<Bytes> parse_key_binary(std::string_view text);
std::string hex_value(const Bytes& bytes);  // "0x..." lower case

}  // namespace kova::serve
