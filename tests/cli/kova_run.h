// Runs the built kova program and captures what it printed and its exit status, plus a
// scratch directory for the files the tests make.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"
#include "tests/support/shell.h"

namespace kova::test {

struct KovaRun {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class KovaTest : public ScratchTest {
  protected:
    // `args` is passed through the shell, in the scratch directory; stdin is empty unless
    // `args` redirects it. `setup` runs in the same shell first (ulimit, trap). A run that
    // hangs is ended after two minutes with status 124.
    KovaRun kova(const std::string& args, const std::string& setup = "") const {
        const std::string err = path(".stderr");
        const std::string command =
            "cd " + dir_.string() + " && " + setup + (setup.empty() ? "" : "; ") +
            "timeout 120 " KOVA_BINARY_DIR "/tools/kova </dev/null " + args + " 2>" + err;
        KovaRun r;
        r.out = shell(command, &r.status);
        r.err = slurp(err);
        return r;
    }
};

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        v.push_back(line);
    return v;
}

}  // namespace kova::test
