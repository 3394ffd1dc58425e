// libFuzzer target: see tests/fuzz/harness.h for what one input is and what it must keep.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string problem = kova::fuzz::image_one(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_image: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
