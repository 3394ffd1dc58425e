// `kova script`: several steps on one machine, so state carries from one to the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli/session.h"

namespace kova::cli {

struct ScriptStep {
    int line = 0;
    std::string verb;
    std::vector<std::string> words;  // the words after the verb
    std::vector<std::uint8_t> cdb, out;
    std::uint32_t in = 0;
};

struct Script {
    std::string name;  // the file, or "stdin"
    std::vector<ScriptStep> steps;
};

// Reads and checks every line; a line that cannot be parsed is a UsageError naming it.
Script parse_script(const std::string& path);
void run_script(Session& s, const Script& script);

}  // namespace kova::cli
