/*
 * Reads and writes the null-separated "key=value" text of iSCSI, along with the number and binary
 * forms its values can take. parse_text() splits and checks a whole block, append_key() writes one
 * pair in the same layout, and the remaining functions convert single values. The parsers return
 * nullopt on malformed input and never a partial result.
 */
#include "tools/serve/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kova::serve {

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// may have.
bool name_char(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '+' || c == '@' || c == '_';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The padding sign '=' also gives -1; parse_key_binary() deals with it before asking here.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<KeyValue>> parse_text(const std::uint8_t* data, std::size_t size,
                                                std::string* error) {
    auto fail = [&](std::string why) -> std::optional<std::vector<KeyValue>> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };
    std::vector<KeyValue> pairs;
    std::size_t at = 0;
    while (at < size) {
        const char* begin = reinterpret_cast<const char*>(data + at);
        const std::size_t room = size - at;
        // Bounded by the bytes left, since the last pair may lack its null. For the 7 bytes of
        // "A=1", a null and "B=2", the position goes from 0 to 4 to 8, which ends the loop.
        const std::size_t length = strnlen(begin, room);
        if (length == 0) {
            ++at;  // padding (or an empty pair, which carries nothing)
            continue;
        }
        std::string_view pair(begin, length);
        at += length + 1;
        // Only the first '=' splits, so a value may hold more of them, as base64 padding does.
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            return fail("a text pair without '='");
        std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (key.empty() || key.size() > kMaxKeyName)
            return fail("a key name of " + std::to_string(key.size()) + " characters");
        if (!std::all_of(key.begin(), key.end(), [](char c) { return name_char(c); }))
            return fail("a key name with characters keys cannot hold");
        if (value.size() > kMaxKeyValue)
            return fail("a value of " + std::to_string(value.size()) + " bytes for " +
                        std::string(key));
        for (const KeyValue& kv : pairs)
            if (kv.key == key)
                return fail("key " + std::string(key) + " given twice");
        if (pairs.size() == kMaxKeys)
            return fail("more than " + std::to_string(kMaxKeys) + " keys");
        pairs.push_back({std::string(key), std::string(value)});
    }
    return pairs;
}

// Checks nothing: a '=' in the key or a null in the value would be read back as a different pair.
void append_key(Bytes& out, std::string_view key, std::string_view value) {
    out.insert(out.end(), key.begin(), key.end());
    out.push_back('=');
    out.insert(out.end(), value.begin(), value.end());
    out.push_back(0);
}

// Accepts decimal or 0x-prefixed hex, up to 10 digits after the prefix. "0x1F" gives 1, then 1 *
// 16 + 15 = 31. The bound is tested after each digit, so 4294967295 passes, 4294967296 is refused
// and the 64-bit sum cannot overflow.
std::optional<std::uint32_t> parse_key_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        int d = base == 16 ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0)
            return std::nullopt;
        v = v * base + unsigned(d);
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return std::uint32_t(v);
}

std::optional<Bytes> parse_key_binary(std::string_view text) {
    if (text.size() < 3 || text[0] != '0')
        return std::nullopt;
    const char form = char(std::tolower(static_cast<unsigned char>(text[1])));
    text.remove_prefix(2);
    Bytes out;
    if (form == 'x') {
        // An odd count of digits has an implied leading zero.
        std::size_t i = 0;
        // "0xabc" gives the bytes 0a and bc: the lone first digit is taken here, the rest in
        // pairs.
        if (text.size() % 2) {
            int d = hex_digit(text[0]);
            if (d < 0)
                return std::nullopt;
            out.push_back(std::uint8_t(d));
            i = 1;
        }
        for (; i < text.size(); i += 2) {
            int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(std::uint8_t(hi << 4 | lo));
        }
        return out;
    }
    if (form != 'b' || text.size() % 4)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is accepted only in the last two places of the final group, and once one is
            // seen only another may follow.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                d[k] = 0;
                ++pad;
            } else if (pad || (d[k] = base64_digit(c)) < 0) {
                return std::nullopt;
            }
        }
        // Four 6-bit digits make 24 bits, less one byte per padding sign: "TWE=" has digits 19,
        // 22, 4 and 0, giving 0x4D6100, of which 4D and 61 are kept.
        const std::uint32_t v = std::uint32_t(d[0]) << 18 | std::uint32_t(d[1]) << 12 |
                                std::uint32_t(d[2]) << 6 | std::uint32_t(d[3]);
        out.push_back(std::uint8_t(v >> 16));
        if (pad < 2)
            out.push_back(std::uint8_t(v >> 8));
        if (pad < 1)
            out.push_back(std::uint8_t(v));
    }
    return out;
}

// Writes two digits per byte, so 0x0A becomes "0a". No bytes give a bare "0x", which
// parse_key_binary() does not accept.
std::string hex_value(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace kova::serve
