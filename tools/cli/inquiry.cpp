// `kova inquiry`: the drive's identification (INQUIRY).
#include <fmt/format.h>

#include <string>

#include "tools/cli/command.h"
#include "tools/cli/commands.h"
#include "tools/cli/output.h"
#include "tools/cli/scsi.h"

namespace kova::cli {

namespace {

// Starts the unit first but ignores the outcome, so the identification is still requested when the
// drive has no disc ready. The JSON and the text are built separately here, and the JSON branch
// returns before any text is made.
void cmd_inquiry(Session& s) {
    s.start_unit(s.target());
    Inquiry q = read_inquiry(s, s.target());
    if (s.options().json) {
        print_json({{"qualifier", q.qualifier},
                    {"device_type", q.device_type},
                    {"removable", q.removable},
                    {"version", q.version},
                    {"response_format", q.format},
                    {"additional_length", q.additional},
                    {"vendor", q.vendor},
                    {"product", q.product},
                    {"revision", q.revision},
                    {"data", hex_spaced(q.raw)}});
        return;
    }
    std::string text = "Standard INQUIRY data:\n";
    text += fmt::format("  peripheral qualifier {}, device type 0x{:02x} ({})\n", q.qualifier,
                        q.device_type, device_type_name(q.device_type));
    text += fmt::format("  removable medium: {}\n", q.removable ? "yes" : "no");
    // Version 2 alone gets a name beside it; other values are shown as the bare number.
    text += fmt::format("  version 0x{:02x}{}, response data format {}, additional length {}\n",
                        q.version, q.version == 2 ? " (SCSI-2)" : "", q.format, q.additional);
    text += fmt::format("  vendor:   \"{}\"\n  product:  \"{}\"\n  revision: \"{}\"\n", q.vendor,
                        q.product, q.revision);
    // The raw bytes close the report, so bytes the lines above do not decode can still be read.
    text += hex_dump(q.raw);
    print(text);
}

void add_inquiry(Commands& c) {
    c.add("inquiry", "the drive's identification (INQUIRY)").runs(cmd_inquiry);
}

// Hands add_inquiry to the command list; the function is local to this file and nothing else
// refers to it.
const CommandRegistration registration{50, add_inquiry};

}  // namespace

}  // namespace kova::cli
