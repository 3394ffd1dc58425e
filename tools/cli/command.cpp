/*
 * Collects the program's commands and turns them into a CLI11 command line whose parsing picks
 * what main will run. Registrations made during static initialisation append to one shared list;
 * add_commands later sorts a copy by rank and lets each entry declare its subcommand, options and
 * action. Nothing runs at that point: when CLI11 parses a chosen subcommand, the callback set by
 * runs() copies its action and check into the shared Dispatch. The option overloads differ in how
 * they bind the variable and share one routine for the rules.
 */
#include "tools/cli/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <utility>
#include <vector>

namespace kova::cli {

namespace {

// Built on first use: registrations run while the program's statics are initialised, in no
// order across files.
std::vector<std::pair<int, AddCommand>>& registered() {
    static std::vector<std::pair<int, AddCommand>> commands;
    return commands;
}

void apply(CLI::Option* option, const OptionRules& rules) {
    // An empty list means no restriction, so the check is left off; a membership test against no
    // words would turn every value away.
    if (!rules.one_of.empty())
        option->check(CLI::IsMember(rules.one_of));
    // Captures the variable's value at this moment, so a caller must store the default before
    // declaring the option.
    if (rules.show_default)
        option->capture_default_str();
    if (rules.required)
        option->required();
}

// An option whose variable is set only when the command line gives it.
template <typename T>
CLI::Option* add_optional(CLI::App* app, const std::string& names, std::optional<T>& into,
                          const std::string& help) {
    // The lambda keeps a reference, so `into` must still exist when the line is parsed. An
    // explicit 0 arrives as a set value and stays distinct from an absent option.
    return app->add_option_function<T>(
        names, [&into](const T& value) { into = value; }, help);
}

}  // namespace

Subcommand& Subcommand::option(const std::string& names, std::string& into, const std::string& help,
                               const OptionRules& rules) {
    apply(app_->add_option(names, into, help), rules);
    return *this;
}

Subcommand& Subcommand::option(const std::string& names, std::vector<std::string>& into,
                               const std::string& help, const OptionRules& rules) {
    apply(app_->add_option(names, into, help), rules);
    return *this;
}

Subcommand& Subcommand::option(const std::string& names, unsigned& into, const std::string& help,
                               const OptionRules& rules) {
    apply(app_->add_option(names, into, help), rules);
    return *this;
}

Subcommand& Subcommand::option(const std::string& names, int& into, const std::string& help,
                               const OptionRules& rules) {
    apply(app_->add_option(names, into, help), rules);
    return *this;
}

Subcommand& Subcommand::option(const std::string& names, std::optional<int>& into,
                               const std::string& help, const OptionRules& rules) {
    apply(add_optional(app_, names, into, help), rules);
    return *this;
}

Subcommand& Subcommand::option(const std::string& names, std::optional<unsigned>& into,
                               const std::string& help, const OptionRules& rules) {
    apply(add_optional(app_, names, into, help), rules);
    return *this;
}

Subcommand& Subcommand::flag(const std::string& names, bool& into, const std::string& help) {
    app_->add_flag(names, into, help);
    return *this;
}

void Subcommand::runs(std::function<void(Session&)> action, std::function<void()> check) {
    // The capture refers to the Dispatch itself, not to this Subcommand, which may be gone by the
    // time parsing fires the callback. An empty `check` is copied too, replacing whatever was
    // there.
    app_->callback([&dispatch = dispatch_, action = std::move(action), check = std::move(check)] {
        dispatch.action = action;
        dispatch.check = check;
    });
}

Subcommand Commands::add(const std::string& name, const std::string& help) {
    return Subcommand(app_.add_subcommand(name, help), dispatch_);
}

CommandRegistration::CommandRegistration(int rank, AddCommand add) {
    registered().emplace_back(rank, add);
}

void add_commands(CLI::App& app, Dispatch& dispatch) {
    // Sorts a copy, which leaves the registration list as it was.
    auto commands = registered();
    // Ranks 150, 10 and 40 come out as 10, 40, 150. Equal ranks keep their registration order,
    // which is not fixed across files, so a dependable place in the help needs a rank of its own.
    std::stable_sort(commands.begin(), commands.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Commands line(app, dispatch);
    for (const auto& [rank, add] : commands)
        add(line);
}

}  // namespace kova::cli
