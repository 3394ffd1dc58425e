// `kova serve`: the iSCSI target, built in tools/serve/, takes its place among the commands.
#include "tools/cli/command.h"
#include "tools/serve/command.h"

namespace kova::cli {

namespace {

void add_serve(Commands& c) {
    serve::add_serve_command(c.app(), c.dispatch().action, c.dispatch().check);
}

const CommandRegistration serve_registration{140, add_serve};

}  // namespace

}  // namespace kova::cli
