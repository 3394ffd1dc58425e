// `kova serve`: registers the command with the kova program's command line.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "tools/cli/session.h"

namespace kova::serve {

// Adds the `serve` subcommand to `app`; when it is chosen, `check` validates its options
// before the machine is built and `action` serves until a signal ends it.
void add_serve_command(CLI::App& app, std::function<void(cli::Session&)>& action,
                       std::function<void()>& check);

}  // namespace kova::serve
