// `kova dump` and `kova read`: what comes out is the disc's data, byte for byte, as ordinary
// ISO 9660 tools read it.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

#include "devices/demo_disc.h"
#include "devices/sector.h"
#include "tests/cli/kova_run.h"

namespace kova::test {
namespace {

class Dump : public KovaTest {};

TEST_F(Dump, DemoDataTrackIsAnIsoWhoseFilesAreTheOriginals) {
    if (!have_tool("/usr/bin/xorriso") || !have_tool("/usr/bin/isoinfo"))
        GTEST_SKIP() << "xorriso/isoinfo not installed";
    KovaRun r = kova("dump -o demo.iso");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << "no progress bar when stderr is not a terminal: " << r.err;
    EXPECT_NE(r.out.find("track 1: 300 blocks from LBA 0"), std::string::npos) << r.out;
    EXPECT_EQ(std::filesystem::file_size(path("demo.iso")), 300u * 2048);
    const std::string listing = shell("xorriso -indev " + path("demo.iso") + " -ls / 2>/dev/null");
    for (const devices::DemoFile& f : devices::demo_files()) {
        SCOPED_TRACE(f.name);
        EXPECT_NE(listing.find("'" + f.name + "'"), std::string::npos) << listing;
        EXPECT_EQ(shell("isoinfo -i " + path("demo.iso") + " -x '/" + f.name + ";1'"), f.contents);
    }
}

TEST_F(Dump, IsoMadeByARealToolComesBackByteIdentical) {
    if (!have_tool("/usr/bin/xorriso"))
        GTEST_SKIP() << "xorriso not installed";
    std::filesystem::create_directories(dir_ / "root" / "SUB");
    write("root/HELLO.TXT", "hello from a real tool\n");
    std::string big;
    for (int i = 0; i < 60000; ++i)
        big += static_cast<char>('A' + i * 7 % 26);
    write("root/SUB/BIG.DAT", big);
    shell("xorriso -as mkisofs -quiet -V REALTOOL -o " + path("real.iso") + " " + path("root") +
          " 2>&1");
    ASSERT_TRUE(std::filesystem::exists(path("real.iso")));
    KovaRun r = kova("--image real.iso dump -o back.iso");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("back.iso")), slurp(path("real.iso")));
    // The JSON summary goes to stdout when the data does not.
    r = kova("--json --image real.iso dump -o back2.iso");
    EXPECT_NE(
        r.out.find("\"bytes\":" + std::to_string(std::filesystem::file_size(path("real.iso")))),
        std::string::npos)
        << r.out;
}

TEST_F(Dump, RawBlocksThroughModeSelect) {
    // 2352-byte blocks: the whole frame, sync and header included; 2340 bytes: without the sync.
    KovaRun r = kova("read 16 2 --block 2352 -o raw.bin");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string raw = slurp(path("raw.bin"));
    ASSERT_EQ(raw.size(), 2u * 2352);
    devices::DiscPtr demo = devices::make_demo_disc();
    std::uint8_t frame[2352];
    for (int b = 0; b < 2; ++b) {
        ASSERT_TRUE(demo->read_frame(16 + b, frame));
        EXPECT_EQ(0, std::memcmp(raw.data() + b * 2352, frame, 2352)) << "block " << 16 + b;
    }
    r = kova("read 16 1 --block 2340 -o - > nosync.bin");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string nosync = slurp(path("nosync.bin"));
    ASSERT_EQ(nosync.size(), 2340u);
    ASSERT_TRUE(demo->read_frame(16, frame));
    EXPECT_EQ(0, std::memcmp(nosync.data(), frame + 12, 2340));
    EXPECT_NE(r.err.find("read 1 block of 2340 bytes from LBA 16"), std::string::npos)
        << "with the data on stdout the summary goes to stderr: " << r.err;
}

// The files in the scratch folder, the harness's own stderr capture aside.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != ".stderr")
            v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(Dump, AFailedWriteLeavesTheOldFileAsItWas) {
    // A device that fails before any data, a file size limit that stops the write half-way
    // (the process ignores SIGXFSZ, so the write fails with EFBIG), and a read past the disc:
    // each time the old file keeps its bytes, and no partial or temporary file is left.
    struct Case {
        std::string args, setup;
        int status;
        std::string message;
    };
    for (const Case& c : {
             Case{"--image none dump -o keep.iso", "", 1, "READ TOC failed"},
             Case{"dump -o keep.iso", "trap '' XFSZ; ulimit -f 200", 4,
                  "cannot write 'keep.iso': File too large"},
             Case{"read 1400 100 -o keep.iso", "", 1, "READ(10) of 24 blocks at LBA 1400 failed"},
         }) {
        SCOPED_TRACE(c.args);
        write("keep.iso", "the old contents\n");
        KovaRun r = kova(c.args, c.setup);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(slurp(path("keep.iso")), "the old contents\n");
        EXPECT_EQ(files_in(dir_), std::vector<std::string>{"keep.iso"});
    }
}

TEST_F(Dump, ASuccessfulWriteReplacesTheFileKeepingItsModeAndLinks) {
    write("old.iso", "old\n");
    std::filesystem::permissions(path("old.iso"), std::filesystem::perms(0640));
    std::filesystem::create_symlink("old.iso", path("link.iso"));
    KovaRun r = kova("read 16 2 -o link.iso");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(path("link.iso")));
    EXPECT_EQ(std::filesystem::file_size(path("old.iso")), 2u * 2048);
    EXPECT_EQ(std::filesystem::status(path("old.iso")).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(files_in(dir_), (std::vector<std::string>{"link.iso", "old.iso"}));
    r = kova("read 16 1 -o /dev/null");  // devices are written in place
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Dump, AnInterruptedRunLeavesNoTemporaryFiles) {
    // Ctrl-C in the middle of a dump: the outputs' temporary files (here the trace's) are
    // removed, and no target file appears. The dump writes to a pipe this test stops reading,
    // so it is caught mid-run.
    write("disc.iso", std::string(4000 * 2048, 'k'));
    const std::string command = "cd " + dir_.string() +
                                " && echo $$ > pid && exec " KOVA_BINARY_DIR
                                "/tools/kova --image disc.iso --trace t.json dump -o - 2>" +
                                path("err");
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out(64 * 1024, '\0');
    ASSERT_EQ(fread(out.data(), 1, out.size(), p), out.size());
    const pid_t pid = std::stoi(slurp(path("pid")));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    char buf[65536];
    while (fread(buf, 1, sizeof buf, p) > 0) {
    }
    const int raw = pclose(p);
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT) << raw;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".kova-"), std::string::npos)
            << entry.path();
    EXPECT_FALSE(std::filesystem::exists(path("t.json")));
}

TEST_F(Dump, ProgressBarOnATerminalOnly) {
    if (!have_tool("/usr/bin/script"))
        GTEST_SKIP() << "script(1) not installed";
    // script(1) gives the program a terminal for stderr.
    const std::string typescript =
        shell("cd " + dir_.string() +
              " && script -qec '" KOVA_BINARY_DIR "/tools/kova dump -o t.iso' /dev/null");
    EXPECT_NE(typescript.find("dump ["), std::string::npos) << typescript;
    EXPECT_NE(typescript.find("100%"), std::string::npos) << typescript;
    EXPECT_NE(typescript.find("left"), std::string::npos) << typescript;
    EXPECT_NE(typescript.find("MiB/s"), std::string::npos) << typescript;
}

}  // namespace
}  // namespace kova::test
