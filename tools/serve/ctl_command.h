// `kova ctl`: the client of a running `kova serve --control PATH` (control.h), registered
// with the kova program's command line.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "tools/cli/session.h"

namespace kova::serve {

// Adds the `ctl` subcommand to `app`; its request is sent in `check`, before the program
// builds its machine, and `action` does nothing.
void add_ctl_command(CLI::App& app, std::function<void(cli::Session&)>& action,
                     std::function<void()>& check);

}  // namespace kova::serve
