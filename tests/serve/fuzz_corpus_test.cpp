// Replays the checked-in corpus of the iSCSI fuzz target (tests/fuzz/corpus/iscsi/) through
// the same harness, so an ordinary build keeps every input that once mattered passing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/fuzz/iscsi_harness.h"

namespace kova::fuzz {
namespace {

TEST(FuzzCorpus, IscsiPdusAndLoginKeys) {
    namespace fs = std::filesystem;
    unsigned inputs = 0;
    for (const auto& entry :
         fs::directory_iterator(fs::path(KOVA_SOURCE_DIR) / "tests/fuzz/corpus/iscsi")) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(iscsi_one(bytes.data(), bytes.size()), "") << entry.path();
        ++inputs;
    }
    EXPECT_GE(inputs, 6u);
}

}  // namespace
}  // namespace kova::fuzz
