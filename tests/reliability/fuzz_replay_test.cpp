// Replays every checked-in fuzz corpus input (tests/fuzz/corpus/<target>/) through the same
// harness the libFuzzer targets run, so an ordinary build exercises the harnesses and keeps
// every input that once mattered passing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/fuzz/harness.h"

namespace kova::fuzz {
namespace {

using Harness = std::string (*)(const std::uint8_t*, std::size_t);

unsigned replay(const std::string& target, Harness harness) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(KOVA_SOURCE_DIR) / "tests/fuzz/corpus" / target;
    unsigned inputs = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(harness(bytes.data(), bytes.size()), "") << entry.path();
        ++inputs;
    }
    return inputs;
}

TEST(FuzzCorpus, ArgumentStrings) {
    EXPECT_GE(replay("args", args_one), 5u);
}
TEST(FuzzCorpus, ScsiCommands) {
    EXPECT_GE(replay("cdb", cdb_one), 5u);
}
TEST(FuzzCorpus, DriveRegisters) {
    EXPECT_GE(replay("drive", drive_one), 4u);
}
TEST(FuzzCorpus, DiscImages) {
    EXPECT_GE(replay("image", image_one), 4u);
}

// An empty input and one that starts with NUL: nothing to parse, no request sent.
TEST(FuzzCorpus, EmptyAndNulInputsAreHandled) {
    const std::uint8_t nul[] = {0, 'I', 'R', 'Q'};
    EXPECT_EQ(args_one(nul, 0), "");
    EXPECT_EQ(args_one(nul, sizeof nul), "");
    EXPECT_EQ(cdb_one(nul, 0), "");
    EXPECT_EQ(drive_one(nul, 0), "");
}

}  // namespace
}  // namespace kova::fuzz
