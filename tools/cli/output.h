// Printing: hex as SCSI people write it, the request record of `raw` and `script`, and the
// progress bar of long reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace kova::cli {

using Json = nlohmann::ordered_json;

// "12 00 00 00 24 00".
std::string hex_spaced(const std::uint8_t* bytes, std::size_t count);
std::string hex_spaced(const std::vector<std::uint8_t>& bytes);
// Offset, 16 bytes in hex and as characters, one line each.
std::string hex_dump(const std::vector<std::uint8_t>& bytes);
// Hex bytes from command-line words: each word is one or more whole bytes ("12", "1200",
// "0x12"). Throws UsageError naming `what` and the bad word.
std::vector<std::uint8_t> parse_hex(const std::vector<std::string>& words, const std::string& what);

// Virtual milliseconds of a machine time.
double virtual_ms(platform::Nanos time);

// The record of one completed request, as `raw --json` and `script --json` print it.
Json request_record(std::uint64_t id, std::uint8_t target, const std::vector<std::uint8_t>& cdb,
                    const platform::ScsiResult& result);
// The same in words, several lines.
std::string request_text(const std::vector<std::uint8_t>& cdb, const platform::ScsiResult& result);
// "K/AA/QQ <in words>" for sense data that holds a key, ASC and ASCQ; empty for any other.
std::string sense_text(const std::vector<std::uint8_t>& sense);

// A progress bar on stderr, drawn only when stderr is a terminal.
class Progress {
  public:
    Progress(std::string label, std::uint64_t total_bytes);
    void update(std::uint64_t done_bytes);
    void finish();
    bool shown() const { return shown_; }

  private:
    std::string label_;
    std::uint64_t total_;
    bool shown_;
    std::chrono::steady_clock::time_point start_, last_draw_;
};

}  // namespace kova::cli
