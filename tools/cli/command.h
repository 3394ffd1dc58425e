// The kova program's commands. Each registers itself from its own file (tools/cli/<command>.cpp)
// with a CommandRegistration; main parses the common options and runs the command chosen.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "tools/cli/session.h"

namespace kova::cli {

// What the chosen command hands main: `check` makes the usage checks and creates the outputs
// before the machine is built (it may be empty), `action` runs on the machine.
struct Dispatch {
    const GlobalOptions& options;  // the common options, filled in by the time either runs
    std::function<void()> check;
    std::function<void(Session&)> action;
};

// Adds a command's subcommands to `app`; the callback of the one chosen fills in `dispatch`.
using AddCommand = void (*)(CLI::App& app, Dispatch& dispatch);

// Registers `add` before main runs. `rank` is the command's place in `kova --help`.
struct CommandRegistration {
    CommandRegistration(int rank, AddCommand add);
};

// Adds every registered command to `app`, by rank.
void add_commands(CLI::App& app, Dispatch& dispatch);

}  // namespace kova::cli
