// `kova serve` and `kova ctl`: the iSCSI target and its control client, built in tools/serve/,
// take their places among the commands.
#include "tools/cli/command.h"
#include "tools/serve/command.h"
#include "tools/serve/ctl_command.h"

namespace kova::cli {

namespace {

void add_serve(Commands& c) {
    serve::add_serve_command(c.app(), c.dispatch().action, c.dispatch().check);
}

void add_ctl(Commands& c) {
    serve::add_ctl_command(c.app(), c.dispatch().action, c.dispatch().check);
}

const CommandRegistration serve_registration{140, add_serve};
const CommandRegistration ctl_registration{150, add_ctl};

}  // namespace

}  // namespace kova::cli
