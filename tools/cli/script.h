// `kova script`: several steps on one machine, so state carries from one to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devices/cdrom_drive.h"
#include "tools/cli/session.h"

namespace kova::cli {

// What a script may hold: its text, the requests outstanding at once, and the data buffers
// of all its requests (the machine keeps every request's buffer until the script ends).
constexpr std::size_t kMaxScriptBytes = 16u << 20;
constexpr std::size_t kMaxOutstanding = 64;
constexpr std::uint64_t kMaxScriptData = 256ull << 20;

// `expect [id=N] ok | sense K/AA/QQ | srb HEX | data HEX...`.
struct Expectation {
    enum class Kind : std::uint8_t { Ok, Sense, Srb, Data };
    Kind kind = Kind::Ok;
    std::optional<std::uint64_t> id;          // the last completed request when unset
    std::uint8_t key = 0, asc = 0, ascq = 0;  // Sense
    std::uint8_t srb = 0;                     // Srb
    std::vector<std::uint8_t> data;           // Data: the first bytes
};

// A `fault` step, ready to apply to a drive: `seed` is the one for fail-randomly without its
// own, `load` loads a disc the step names.
using FaultAction =
    std::function<void(devices::CdromDrive::Faults& faults, std::uint64_t seed,
                       const std::function<devices::DiscPtr(const std::string&)>& load)>;

struct ScriptStep {
    int line = 0;
    std::string verb;
    std::vector<std::string> words;  // the words after the verb
    // What the words say, every one parsed before the script runs:
    std::vector<std::uint8_t> cdb, out;  // cdb, send
    std::uint32_t in = 0;
    std::optional<std::uint64_t> id;  // abort
    std::uint8_t target = 0;          // target
    platform::Nanos duration = 0;     // wait
    bool on = false;                  // autosense
    Expectation expect;               // expect
    FaultAction fault;                // fault
};

struct Script {
    std::string name;  // the file, or "stdin"
    std::vector<ScriptStep> steps;
    std::size_t longest_expected_data = 0;  // the most result bytes an expect compares
};

// Reads and checks every line; a line that cannot be parsed, a script that is not a file, or
// one past the limits above is a UsageError naming it.
Script parse_script(const std::string& path);
void run_script(Session& s, const Script& script);

}  // namespace kova::cli
