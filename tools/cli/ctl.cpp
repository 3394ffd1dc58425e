// `kova ctl`: the control client of a running `kova serve --control PATH`, built in
// tools/serve/, takes its place among the commands.
#include "tools/cli/command.h"
#include "tools/serve/ctl_command.h"

namespace kova::cli {

namespace {

void add_ctl(Commands& c) {
    serve::add_ctl_command(c.app(), c.dispatch().action, c.dispatch().check);
}

const CommandRegistration ctl_registration{150, add_ctl};

}  // namespace

}  // namespace kova::cli
