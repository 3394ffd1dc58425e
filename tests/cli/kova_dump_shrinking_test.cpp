// `dump` of an image that shrinks while it is read: the block the file no longer holds fails
// the dump (exit 1, the block named), and what came before it is the image's own bytes.
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "tests/cli/kova_run.h"

namespace kova::test {
namespace {

class DumpShrinkingImage : public KovaTest {};

TEST_F(DumpShrinkingImage, FailsAtTheFirstBlockTheFileNoLongerHolds) {
    constexpr std::size_t kBlocks = 1000, kKept = 600;
    std::string image(kBlocks * 2048, '\0');
    std::mt19937 gen(7);
    for (char& c : image)
        c = char(gen());
    write("disc.iso", image);
    // The dump writes to a pipe: once the pipe is full it waits for the reader, here a few
    // blocks in, which is when the file is cut.
    const std::string command = "cd " + dir_.string() +
                                " && " KOVA_BINARY_DIR "/tools/kova --image disc.iso dump -o - 2>" +
                                path("err");
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out(64 * 1024, '\0');
    ASSERT_EQ(fread(out.data(), 1, out.size(), p), out.size());
    ASSERT_EQ(truncate(path("disc.iso").c_str(), off_t(kKept * 2048)), 0);
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int raw = pclose(p);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    const std::string err = slurp(path("err"));
    EXPECT_NE(err.find("LBA 600"), std::string::npos) << err;
    EXPECT_EQ(out.size(), kKept * 2048) << "every block before the cut, nothing after it";
    EXPECT_TRUE(out == image.substr(0, out.size())) << "the bytes written are the image's";
}

}  // namespace
}  // namespace kova::test
