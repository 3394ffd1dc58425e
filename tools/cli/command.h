// The kova program's commands. Each registers itself from its own file (tools/cli/<command>.cpp)
// with a CommandRegistration and declares its subcommand and options through Commands and
// Subcommand; main parses the common options and runs the command chosen. The command files
// need no CLI11: command.cpp builds the command line with it, once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/session.h"

namespace CLI {
class App;
}

namespace kova::cli {

// What the chosen command hands main: `check` makes the usage checks and creates the outputs
// before the machine is built (it may be empty), `action` runs on the machine.
struct Dispatch {
    const GlobalOptions& options;  // the common options, filled in by the time either runs
    std::function<void()> check;
    std::function<void(Session&)> action;
};

// How an option is read: whether the command line must give it, whether --help shows its
// default, and the only words it takes (none: any).
struct OptionRules {
    bool required = false;
    bool show_default = false;
    std::vector<std::string> one_of;
};
inline const OptionRules kRequired{.required = true, .show_default = false, .one_of = {}};
inline const OptionRules kShowDefault{.required = false, .show_default = true, .one_of = {}};

// One subcommand being declared. Each option writes to the variable it is given, which must
// live as long as the program's command line; an optional one is left empty unless the command
// line gives the option.
class Subcommand {
  public:
    Subcommand(CLI::App* app, Dispatch& dispatch) : app_(app), dispatch_(dispatch) {}
    Subcommand& option(const std::string& names, std::string& into, const std::string& help,
                       const OptionRules& rules = {});
    Subcommand& option(const std::string& names, std::vector<std::string>& into,
                       const std::string& help, const OptionRules& rules = {});
    Subcommand& option(const std::string& names, unsigned& into, const std::string& help,
                       const OptionRules& rules = {});
    Subcommand& option(const std::string& names, int& into, const std::string& help,
                       const OptionRules& rules = {});
    Subcommand& option(const std::string& names, std::optional<int>& into, const std::string& help,
                       const OptionRules& rules = {});
    Subcommand& option(const std::string& names, std::optional<unsigned>& into,
                       const std::string& help, const OptionRules& rules = {});
    Subcommand& flag(const std::string& names, bool& into, const std::string& help);
    // When the command line chooses this subcommand, these fill in the dispatch: `action`
    // runs on the machine, `check` (if any) before the machine is built.
    void runs(std::function<void(Session&)> action, std::function<void()> check = {});

  private:
    CLI::App* app_;
    Dispatch& dispatch_;  // main's, which outlives the command line
};

// The program's command line, as the command files see it.
class Commands {
  public:
    Commands(CLI::App& app, Dispatch& dispatch) : app_(app), dispatch_(dispatch) {}
    Subcommand add(const std::string& name, const std::string& help);
    Dispatch& dispatch() { return dispatch_; }
    // For a command that builds its subcommand with CLI11 itself.
    CLI::App& app() { return app_; }

  private:
    CLI::App& app_;
    Dispatch& dispatch_;
};

// Adds a command's subcommands; the callback of the one chosen fills in the dispatch.
using AddCommand = void (*)(Commands& commands);

// Registers `add` before main runs. `rank` is the command's place in `kova --help`.
struct CommandRegistration {
    CommandRegistration(int rank, AddCommand add);
};

// Adds every registered command to `app`, by rank.
void add_commands(CLI::App& app, Dispatch& dispatch);

}  // namespace kova::cli
