// What the kova program answers to bad input: the exit status (2 usage, 3 image, 1 device)
// and a one-line message on stderr that says what and why.
#include "tests/cli/kova_run.h"

namespace kova::test {
namespace {

class Errors : public KovaTest {};

TEST_F(Errors, ExitStatusAndMessage) {
    write("notes.txt", "not a disc\n");
    write("short.iso", std::string(5000, 'x'));
    write("bad.kova", "cdb 00 00 00 00 00 00\n# fine so far\nfrobnicate 3\n");
    write("badhex.kova", "cdb 12 00 00 00 2g 00 in=36\n");
    struct Case {
        std::string args;
        int status;
        std::string message;  // part of the stderr line
    } cases[] = {
        {"frobnicate", 2, "unknown command 'frobnicate'"},
        {"--json frobnicate", 2, "unknown command 'frobnicate'"},
        {"toc --frob", 2, "--frob"},
        {"raw 12 00 zz 00 24 00 --in 36", 2, "bad hex in the CDB: 'zz'"},
        {"raw 12 00 00", 2, "a CDB is 6, 10 or 12 bytes, not 3"},
        {"raw 15 10 00 00 04 00 --out-data 0000x000", 2, "bad hex in --out-data"},
        {"read 0 1 --block 2000 -o x.bin", 2, "--block must be 2048, 2340 or 2352"},
        {"play --track 2 --msf 00:08:00-00:09:00", 2, "exactly one of"},
        {"play --msf 00:08:00-00:61:00", 2, "is not a time MM:SS:FF"},
        {"play --track 2 --volume 300,0", 2, "--volume takes L,R"},
        {"--port 34g toc", 2, "--port '34g' is not a hexadecimal number"},
        {"--target 1 toc", 2, "the machine has 1 drive"},
        {"script bad.kova", 2, "bad.kova line 3: unknown step 'frobnicate'"},
        {"script badhex.kova", 2, "badhex.kova line 1: bad hex in the CDB: '2g'"},
        {"script missing.kova", 2, "cannot read the script 'missing.kova'"},
        {"--image missing.iso toc", 3, "missing.iso: cannot open"},
        {"--image notes.txt toc", 3, "notes.txt: unknown image kind '.txt'"},
        {"--image short.iso toc", 3, "short.iso"},
        {"--image2 missing.cue info", 3, "missing.cue"},
        {"--image none toc", 1, "READ TOC failed: ERROR, CHECK CONDITION, sense 2/"},
        {"--image none raw 25 00 00 00 00 00 00 00 00 00 --in 8", 1, "NOT READY"},
        {"subchannel --format isrc --track 9", 2, "the disc has no track 9"},
        {"--board mediavision --port 200 info", 1, "the driver found no adapter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        KovaRun r = kova(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("kova: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    }
}

TEST_F(Errors, HelpEverywhereExitsZero) {
    for (const char* args :
         {"--help", "toc --help", "play --help", "raw --help", "script --help"}) {
        SCOPED_TRACE(args);
        KovaRun r = kova(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage:"), std::string::npos);
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

TEST_F(Errors, AFailedExpectationNamesTheLineAndWhatCame) {
    write("expect.kova", "cdb 00 00 00 00 00 00\nexpect ok\n");
    KovaRun r = kova("script expect.kova");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("expect.kova line 2: expected request 1 to succeed, got ERROR, CHECK "
                         "CONDITION, sense 6/28/00"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace kova::test
