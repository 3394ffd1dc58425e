// `kova raw`: one CDB, like sg_raw: the status, the sense in words and the data in hex.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/output.h"

namespace kova::cli {

namespace {

// Sends one SCSI command typed in as hex and prints what came back. The check turns the
// command-line words into a RawRequest kept in the shared options, and cmd_raw then sends it, so
// malformed input is refused before the unit is started.
struct RawRequest {
    std::vector<std::uint8_t> cdb;
    std::uint32_t in = 0;
    std::vector<std::uint8_t> out;
};

RawRequest parse_raw(const std::vector<std::string>& cdb_words, std::optional<std::uint32_t> in,
                     const std::string& out_hex) {
    RawRequest r;
    r.cdb = parse_hex(cdb_words, "the CDB");
    if (r.cdb.size() != 6 && r.cdb.size() != 10 && r.cdb.size() != 12)
        throw UsageError(fmt::format("a CDB is 6, 10 or 12 bytes, not {}", r.cdb.size()));
    // Tests whether --in was given, not its value, so even --in 0 is refused next to --out-data.
    if (in && !out_hex.empty())
        throw UsageError("--in and --out-data cannot go together (one data phase)");
    if (in) {
        if (*in > 0x100000)
            throw UsageError("--in is at most 1048576 bytes");
        r.in = *in;
    }
    if (!out_hex.empty())
        r.out = parse_hex({out_hex}, "--out-data");
    return r;
}

// Data-out bytes select send_out; otherwise send is used, with a buffer of 0 bytes when --in was
// not given.
void cmd_raw(Session& s, const RawRequest& request) {
    const std::uint8_t target = s.target();
    s.start_unit(target);
    platform::ScsiResult r = request.out.empty() ? s.send(request.cdb, request.in, target)
                                                 : s.send_out(request.cdb, request.out, target);
    if (s.options().json)
        print_json(request_record(1, target, request.cdb, r));
    else
        print(request_text(request.cdb, r));
    // Thrown only after the record is printed, so a failed command still shows its status and
    // sense.
    if (!r.ok())
        throw DeviceError("the command failed: " + describe_failure(r));
}

struct RawOptions {
    std::vector<std::string> cdb;
    std::optional<std::uint32_t> in;
    std::string out;
    RawRequest request;  // parsed by the check
};

void add_raw(Commands& c) {
    Subcommand raw =
        c.add("raw", "send one CDB, like sg_raw: status, sense in words and data in hex");
    auto o = std::make_shared<RawOptions>();
    raw.option("CDB-HEX", o->cdb,
               "the CDB bytes in hex (\"12 00 00 00 24 00\" or \"120000002400\")", kRequired)
        .option("--in", o->in, "a data-in buffer of N bytes")
        .option("--out-data", o->out, "data-out bytes, one unspaced hex string");
    // The command takes `request` by reference from the shared options; until the check has filled
    // it, its CDB is empty.
    raw.runs([o](Session& s) { cmd_raw(s, o->request); },
             [o] { o->request = parse_raw(o->cdb, o->in, o->out); });
}

const CommandRegistration registration{120, add_raw};

}  // namespace

}  // namespace kova::cli
