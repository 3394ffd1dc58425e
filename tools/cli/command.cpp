#include "tools/cli/command.h"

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

}  // namespace

CommandRegistration::CommandRegistration(int rank, AddCommand add) {
    registered().emplace_back(rank, add);
}

void add_commands(CLI::App& app, Dispatch& dispatch) {
    auto commands = registered();
    std::stable_sort(commands.begin(), commands.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [rank, add] : commands)
        add(app, dispatch);
}

}  // namespace kova::cli
