/*
 * Turns the option string into an Options value, or throws OptionError at the first thing it
 * cannot accept. parse_options works in two passes: it splits the text into a map of trimmed keys
 * and values, then walks that map and converts each value with the helper for its kind. Rules that
 * join two options, such as the port against the board, wait until the walk is over, so the order
 * in the text does not matter. Nothing is kept between calls but constant tables.
 */
#include "embed/options.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <vector>

namespace kova::embed {

namespace {

using platform::Nanos;

// Longer than any mechanism of the drive could take; keeps the model's sums far from overflow.
constexpr Nanos kMaxDuration = 3600 * platform::kSecond;
// The configuration result reports the buffer in units of 4 KiB in one byte.
constexpr unsigned kMaxReadAhead = 510;
// Drivers look for a Media Vision board's wake-up port at its base + 0x9679.
constexpr unsigned kMediaVisionWakeupOffset = 0x9679;

// Narrows the half-open range [b, e) from both ends; text of spaces alone leaves b == e and gives
// an empty string. The casts are needed because std::isspace is undefined for negative char
// values.
std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Being [[noreturn]], it lets `duration` and `board` end in a call to it without returning a
// value.
[[noreturn]] void bad(const std::string& key, const std::string& value, const std::string& why) {
    throw OptionError("option " + key + "=" + value + ": " + why);
}

// Decimal, or hexadecimal with 0x.
std::uint64_t number(const std::string& key, const std::string& value, std::uint64_t max) {
    std::string digits = value;
    int base = 10;
    // The length test leaves a bare "0x" to the decimal path, where the x is refused. A leading
    // zero does not mean octal: "010" is 10.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    // Twelve digits, even hexadecimal ones, fill at most 48 bits, so strtoull cannot overflow.
    // Checking each character also keeps out the signs and spaces that strtoull would accept.
    bool ok = !digits.empty() && digits.size() <= 12;
    for (char c : digits)
        ok = ok && (base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                               : std::isdigit(static_cast<unsigned char>(c)) != 0);
    if (!ok)
        bad(key, value, "not a number");
    std::uint64_t n = std::strtoull(digits.c_str(), nullptr, base);
    // The limit is shown in decimal whatever the input's base: port=0x10000 is answered with "at
    // most 65535".
    if (n > max)
        bad(key, value, "at most " + std::to_string(max));
    return n;
}

// An integer with its unit: 1500ms, 2s, 200us, 50000ns.
Nanos duration(const std::string& key, const std::string& value) {
    static const std::vector<std::pair<std::string, Nanos>> units = {{"ns", 1},
                                                                     {"us", platform::kMicrosecond},
                                                                     {"ms", platform::kMillisecond},
                                                                     {"s", platform::kSecond}};
    // "s" must come last, since the other units end in it too. For 1500ms, "ms" matches first and
    // leaves 1500; were "s" tried first, it would leave "1500m" and fail.
    for (const auto& [suffix, scale] : units) {
        // Strictly longer than the suffix, so at least one character is left to be the number.
        if (value.size() > suffix.size() &&
            value.compare(value.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string digits = value.substr(0, value.size() - suffix.size());
            // Thirteen digits are enough for the longest duration written in ns, and far too few
            // to overflow 64 bits.
            bool ok = digits.size() <= 13;
            for (char c : digits)
                ok = ok && std::isdigit(static_cast<unsigned char>(c)) != 0;
            if (!ok)
                break;
            std::uint64_t n = std::strtoull(digits.c_str(), nullptr, 10);
            // Dividing the limit, not multiplying n, keeps the test itself from overflowing: 3600s
            // passes, 3601s is refused.
            if (n > kMaxDuration / scale)
                bad(key, value, "at most 3600s");
            return n * scale;
        }
    }
    bad(key, value, "expected a whole number with a unit: ns, us, ms or s (as in 1500ms)");
}

Board board(const std::string& key, const std::string& value) {
    if (value == "plain")
        return Board::Plain;
    if (value == "echo")
        return Board::EchoSpeech;
    if (value == "mediavision")
        return Board::MediaVision;
    bad(key, value, "expected plain, echo or mediavision");
}

// Takes the text as the user typed it, so that the message quotes 0x388 and not 904. It relies on
// `o.board` and `o.port` both being final.
void check_port(const Options& o, const std::string& text) {
    const std::string key = "port";
    switch (o.board) {
        case Board::Plain:
            // 0xFFF8 is the highest base that fits, its eight ports ending at 0xFFFF.
            if (o.port > 0x10000 - 8)
                bad(key, text, "the interface needs 8 ports below 0x10000");
            break;
        case Board::EchoSpeech:
            if (o.port != 0x224 && o.port != 0x244)
                bad(key, text, "the Echo Speech board's signature port is 0x224 or 0x244");
            break;
        case Board::MediaVision:
            // The wake-up sends base / 4 as a single byte: 0x3FC gives 0xFF, the largest that
            // fits, and a base that is not a multiple of 4 would lose its low bits.
            if (o.port % 4 != 0 || o.port > 0x3FC)
                bad(key, text,
                    "the Media Vision base is a multiple of 4 up to 0x3FC (it is woken by "
                    "base / 4)");
            break;
    }
}

}  // namespace

Options parse_options(const char* text) {
    Options o;
    if (!text)
        return o;
    std::map<std::string, std::string> given;
    std::string all = text;
    std::size_t start = 0;
    // `start` may equal the size, as after a trailing comma; substr then gives an empty item,
    // which is skipped. Empty text takes the same path to the defaults.
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos)
            comma = all.size();
        std::string item = trim(all.substr(start, comma - start));
        start = comma + 1;
        if (item.empty())
            continue;
        // Only the first '=' splits, so a value may hold more of them, as in image2=a=b.iso. A
        // comma cannot appear in a value.
        std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            throw OptionError("option '" + item + "': expected key=value");
        std::string key = trim(item.substr(0, eq));
        std::string value = trim(item.substr(eq + 1));
        if (value.empty())
            throw OptionError("option " + key + ": no value");
        // emplace leaves an existing entry alone and returns false, which is how a repeated key is
        // noticed.
        if (!given.emplace(key, value).second)
            throw OptionError("option " + key + " given twice");
    }

    using Field = Nanos devices::DriveConfig::*;
    // Maps each key to a pointer to its DriveConfig member, so one branch below serves every
    // duration. A new one needs an entry here and its name in the unknown-option message.
    static const std::map<std::string, Field> durations = {
        {"spin_up_time", &devices::DriveConfig::spin_up_time},
        {"spin_down_time", &devices::DriveConfig::spin_down_time},
        {"reset_time", &devices::DriveConfig::reset_time},
        {"toc_read_time", &devices::DriveConfig::toc_read_time},
        {"min_access_time", &devices::DriveConfig::min_access_time},
        {"full_stroke_access_time", &devices::DriveConfig::full_stroke_access_time},
        {"result_latency", &devices::DriveConfig::result_latency},
        {"eject_time", &devices::DriveConfig::eject_time},
    };
    // Remembers that a port was given at all, which `o.port` cannot show because it starts out
    // with a default.
    std::optional<std::string> port_text;
    // The map is walked in key order, so of several bad values the first by name is reported:
    // "speed=9,irq=1" complains about irq.
    for (const auto& [key, value] : given) {
        if (auto d = durations.find(key); d != durations.end()) {
            o.drive.*(d->second) = duration(key, value);
        } else if (key == "speed") {
            if (value != "1" && value != "2")
                bad(key, value, "expected 1 (a single-speed drive) or 2 (double speed)");
            o.drive.supports_double_speed = value == "2";
        } else if (key == "loads_by_itself") {
            if (value != "0" && value != "1")
                bad(key, value,
                    "expected 1 (the drive spins a loaded disc up and reads its lead-in) "
                    "or 0 (it waits for the host's spin-up command)");
            o.drive.loads_by_itself = value == "1";
        } else if (key == "read_ahead_blocks") {
            o.drive.read_ahead_blocks = static_cast<unsigned>(number(key, value, kMaxReadAhead));
            // `number` checks only an upper limit, so the lower one is tested here, as it is for
            // irq below.
            if (o.drive.read_ahead_blocks == 0)
                bad(key, value, "at least 1");
        } else if (key == "board") {
            o.board = board(key, value);
        } else if (key == "port") {
            o.port = static_cast<platform::Port>(number(key, value, 0xFFFF));
            port_text = value;
        } else if (key == "irq") {
            o.irq = static_cast<unsigned>(number(key, value, 15));
            if (*o.irq < 2)
                bad(key, value, "an ISA interrupt level from 2 to 15");
        } else if (key == "image2") {
            o.image2 = value;
        } else {
            throw OptionError(
                "unknown option '" + key +
                "' (known: speed, loads_by_itself, board, port, irq, image2, read_ahead_blocks, "
                "spin_up_time, spin_down_time, reset_time, toc_read_time, "
                "min_access_time, full_stroke_access_time, result_latency, "
                "eject_time)");
        }
    }
    // Compared after the walk and against defaults too: raising min_access_time alone above the
    // default full stroke is refused. Equal times pass.
    if (o.drive.full_stroke_access_time < o.drive.min_access_time)
        throw OptionError("option full_stroke_access_time is shorter than min_access_time");
    // A given port is checked and never replaced. Without one, each sound card gets its own
    // default and a plain card keeps 0x340.
    if (port_text) {
        check_port(o, *port_text);
    } else if (o.board == Board::EchoSpeech) {
        o.port = 0x224;
    } else if (o.board == Board::MediaVision) {
        o.port = 0x388;
    }
    return o;
}

platform::Port media_vision_wakeup_port(platform::Port base) {
    // Proves that the cast below loses nothing for the bases check_port lets through: 0x3FC gives
    // 0x9A75, and the default 0x388 gives 0x9A01.
    static_assert(0x3FC + kMediaVisionWakeupOffset <= 0xFFFF);
    return static_cast<platform::Port>(base + kMediaVisionWakeupOffset);
}

}  // namespace kova::embed
