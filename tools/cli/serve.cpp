// `kova serve`: the iSCSI target, built in tools/serve/, takes its place among the commands.
#include "tools/cli/command.h"
#include "tools/serve/command.h"

namespace kova::cli {

namespace {

void add_serve(CLI::App& app, Dispatch& dispatch) {
    serve::add_serve_command(app, dispatch.action, dispatch.check);
}

const CommandRegistration registration{140, add_serve};

}  // namespace

}  // namespace kova::cli
