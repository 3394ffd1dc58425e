// `kova eject`, `load`, `lock` and `unlock`: the medium (START STOP UNIT, PREVENT ALLOW MEDIUM
// REMOVAL).
#include <fmt/format.h>

#include <map>
#include <string>

#include "tools/cdb.h"
#include "tools/cli/command.h"
#include "tools/cli/commands.h"

namespace kova::cli {

namespace {

// must throws when the command fails, so the success line is printed only for a request that
// succeeded. A name other than the first three falls through to unlock: a new action needs its own
// branch here as well as its entries in add_unit.
void cmd_unit(Session& s, const std::string& action) {
    const std::uint8_t target = s.target();
    // Uses up a pending unit attention that would fail the command. A not-ready result is ignored,
    // as load has to go ahead on a drive without a ready disc.
    s.start_unit(target);
    std::string done;
    if (action == "eject") {
        s.must("eject (START STOP UNIT)", cdb::start_stop_unit(false, true), 0, target);
        done = "ejected: the tray is open";
    } else if (action == "load") {
        s.must("load (START STOP UNIT)", cdb::start_stop_unit(true, true), 0, target);
        done = "loaded: the disc is spun up and its table of contents read";
    } else if (action == "lock") {
        s.must("lock (PREVENT ALLOW MEDIUM REMOVAL)", cdb::prevent_allow(true), 0, target);
        done = "locked: the drive refuses to eject";
    } else {
        s.must("unlock (PREVENT ALLOW MEDIUM REMOVAL)", cdb::prevent_allow(false), 0, target);
        done = "unlocked: the disc may be ejected";
    }
    if (s.options().json)
        print_json({{"action", action}, {"target", target}, {"ok", true}});
    else
        print(fmt::format("drive {}: {}\n", target, done));
}

void add_unit(Commands& c) {
    for (const char* name : {"eject", "load", "lock", "unlock"}) {
        static const std::map<std::string, std::string> help = {
            {"eject", "open the tray (START STOP UNIT, LoEj)"},
            {"load",
             "spin the disc up and read its table of contents (START STOP UNIT, Start and LoEj)"},
            {"lock", "prevent medium removal"},
            {"unlock", "allow medium removal"}};
        std::string action_name = name;
        // The lambda holds its own copy of the name, so each command keeps the right one after the
        // loop. help.at throws for a name without a help text.
        c.add(name, help.at(name)).runs([action_name](Session& s) { cmd_unit(s, action_name); });
    }
}

const CommandRegistration registration{110, add_unit};

}  // namespace

}  // namespace kova::cli
