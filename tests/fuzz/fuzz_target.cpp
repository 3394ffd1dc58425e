// The libFuzzer entry of every fuzz target, built once a target with KOVA_FUZZ_NAME (the
// target's name) and KOVA_FUZZ_ONE (its harness function: tests/fuzz/harness.h and the headers
// it names say what one input is and what it must keep).
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/harness.h"
#include "tests/fuzz/iscsi_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem = kova::fuzz::KOVA_FUZZ_ONE(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", KOVA_FUZZ_NAME, problem.c_str());
        std::abort();
    }
    return 0;
}
