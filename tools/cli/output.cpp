/*
 * Turns bytes, SCSI results and progress into what the commands show. The hex helpers are the
 * base: the JSON record and the text report of a request both use them for the CDB, the sense and
 * the data, and both limit the data to what was transferred. Hex typed by the user goes the other
 * way and is checked in full before it is converted. The progress bar is separate: it draws on
 * standard error, so it does not mix with results on standard output, and it stays silent when
 * standard error is not a terminal.
 */
#include "tools/cli/output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cmath>

#include "tools/cli/session.h"
#include "tools/rig.h"
#include "tools/sense.h"

namespace kova::cli {

std::string hex_spaced(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    text.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

std::string hex_spaced(const std::vector<std::uint8_t>& bytes) {
    return hex_spaced(bytes.data(), bytes.size());
}

// Each row holds an offset, sixteen hex columns and the same bytes as characters, with a dot for
// the unprintable ones. Empty input gives an empty string.
std::string hex_dump(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        out += fmt::format("  {:04x}  ", at);
        std::string chars;
        for (std::size_t i = at; i < at + 16; ++i) {
            if (i < bytes.size()) {
                out += fmt::format("{:02x} ", bytes[i]);
                chars += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
            } else {
                // Three spaces match the width of one hex column, so the characters of a short
                // last row still line up with the rows above.
                out += "   ";
            }
            if (i == at + 7)
                out += ' ';
        }
        out += " " + chars + "\n";
    }
    return out;
}

// A word may hold several bytes and may start with 0x: "0x1200" gives 12 00. An odd number of
// digits is refused, so "1" has to be written "01".
std::vector<std::uint8_t> parse_hex(const std::vector<std::string>& words,
                                    const std::string& what) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& word : words) {
        std::string digits = word;
        // The prefix goes only when something follows it. A bare "0x" keeps its x and then fails
        // the digit check.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits = digits.substr(2);
        bool ok = !digits.empty() && digits.size() % 2 == 0;
        for (char c : digits)
            ok = ok && std::isxdigit(static_cast<unsigned char>(c));
        if (!ok)
            throw UsageError(
                fmt::format("bad hex in {}: '{}' (bytes are pairs of hex digits)", what, word));
        for (std::size_t i = 0; i < digits.size(); i += 2)
            bytes.push_back(
                static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Integer division drops the part below a microsecond: 1,234,567 ns becomes 1234 and is returned
// as 1.234.
double virtual_ms(platform::Nanos time) {
    // Whole microseconds, so the printed number stays short.
    const platform::Nanos micros = time / platform::kMicrosecond;
    return static_cast<double>(micros) / 1000.0;
}

Json request_record(std::uint64_t id, std::uint8_t target, const std::vector<std::uint8_t>& cdb,
                    const platform::ScsiResult& r) {
    Json j;
    j["id"] = id;
    j["target"] = target;
    j["cdb"] = hex_spaced(cdb);
    j["srb_status"] = r.srb_status;
    j["scsi_status"] = r.scsi_status;
    if (r.sense.empty())
        j["sense"] = nullptr;
    else
        j["sense"] = hex_spaced(r.sense);
    // The transfer count and the buffer size can differ, and taking the smaller keeps the dump
    // inside the buffer and leaves out bytes that were not transferred.
    const std::size_t n = std::min<std::size_t>(r.transferred, r.data.size());
    j["data"] = hex_spaced(r.data.data(), n);
    j["transferred"] = r.transferred;
    j["t_ms"] = virtual_ms(r.completed_at);
    return j;
}

std::string request_text(const std::vector<std::uint8_t>& cdb, const platform::ScsiResult& r) {
    std::string out = fmt::format("CDB: {}\n", hex_spaced(cdb));
    out +=
        fmt::format("SRB status: 0x{:02x} {}\n", r.srb_status, rig::srb_status_name(r.srb_status));
    out +=
        fmt::format("SCSI status: 0x{:02x} {}\n", r.scsi_status, scsi_status_name(r.scsi_status));
    // Sense that yields no fields is reported as none, whether it is empty or just cannot be
    // decoded.
    if (const auto f = sense::fields(r.sense)) {
        out += fmt::format("Sense: {}\n", hex_spaced(r.sense));
        out += fmt::format("  key 0x{:x}, ASC 0x{:02x}, ASCQ 0x{:02x}: {}\n", f->key, f->asc,
                           f->ascq, rig::describe_sense(f->key, f->asc, f->ascq));
    } else {
        out += "Sense: none\n";
    }
    const std::size_t n = std::min<std::size_t>(r.transferred, r.data.size());
    if (n) {
        out += fmt::format("Data ({} bytes transferred):\n", n);
        out += hex_dump(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + n));
    } else {
        out += "Data: none\n";
    }
    out += fmt::format("Completed at {:.3f} ms (virtual), {:.3f} ms after it was sent\n",
                       virtual_ms(r.completed_at), virtual_ms(r.completed_at - r.submitted_at));
    return out;
}

// One-line form for messages: key 3, ASC 0x11, ASCQ 5 starts with "3/11/05". Without decodable
// sense the result is empty, so callers need to allow for that.
std::string sense_text(const std::vector<std::uint8_t>& sense) {
    const auto f = sense::fields(sense);
    if (!f)
        return {};
    return fmt::format("{:X}/{:02X}/{:02X} {}", f->key, f->asc, f->ascq,
                       rig::describe_sense(f->key, f->asc, f->ascq));
}

// last_draw_ is copied from start_, so start_ has to be declared before it in the class, as
// members are initialised in declaration order.
Progress::Progress(std::string label, std::uint64_t total_bytes)
    : label_(std::move(label)),
      total_(total_bytes),
      shown_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

void Progress::update(std::uint64_t done) {
    if (!shown_)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws at most every 100 ms, except that reaching the total is drawn at once. A run shorter
    // than that shows just its final state.
    if (done < total_ && now - last_draw_ < std::chrono::milliseconds(100))
        return;
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    // A total of zero counts as complete, which avoids dividing by it.
    const double fraction = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
    std::string left = "--:--";
    if (rate > 0) {
        // Time left assumes the average rate since the start holds: 90 seconds shows as 01:30.
        // done must not exceed total_, because the subtraction is unsigned.
        const long remaining = std::lround(static_cast<double>(total_ - done) / rate);
        left = fmt::format("{:02}:{:02}", remaining / 60, remaining % 60);
    }
    // The carriage return puts each drawing over the previous one on the same line.
    std::fprintf(stderr, "\r%s [%s] %3d%%  %.1f MiB/s  %s left ", label_.c_str(), bar.c_str(),
                 static_cast<int>(fraction * 100), rate / (1024.0 * 1024.0), left.c_str());
    std::fflush(stderr);
}

// Draws the full bar, which the 100 ms limit lets through, then ends the line so later output
// starts on a fresh one. Call it once, after the last update.
void Progress::finish() {
    if (!shown_)
        return;
    update(total_);
    std::fputc('\n', stderr);
}

}  // namespace kova::cli
