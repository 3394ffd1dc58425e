// What the kova program answers to bad input: the exit status (2 usage, 3 image, 1 device,
// 4 an output that cannot be written) and a one-line message on stderr that says what and why.
#include <sys/stat.h>

#include "tests/cli/kova_run.h"

namespace kova::test {
namespace {

// Feeds the built program bad arguments, scripts, images and output paths, and checks the exit
// status and stderr of each run. The tests first write their input files into the scratch
// directory; kova() changes into it before starting the program, so the bare file names in the
// arguments resolve there. Where input must be refused before any work is done, an empty stdout is
// the evidence. The last two tests cover the neighbouring outcomes: help, which succeeds, and a
// well-formed script whose expectation fails while it runs.
class Errors : public KovaTest {};

// The files are made once and shared by the whole table, so a new case must not change one that
// another case reads. Arguments pass through the shell, which is how a case can redirect stdout to
// /dev/full while stderr is still captured.
TEST_F(Errors, ExitStatusAndMessage) {
    write("notes.txt", "not a disc\n");
    // 5000 bytes hold two 2048-byte blocks with 904 bytes left over, so the file is not a whole
    // number of blocks.
    write("short.iso", std::string(5000, 'x'));
    write("bad.kova", "cdb 00 00 00 00 00 00\n# fine so far\nfrobnicate 3\n");
    write("badhex.kova", "cdb 12 00 00 00 2g 00 in=36\n");
    // Hostile inputs: none may hang, crash or load.
    ASSERT_EQ(0, mkfifo(path("fifo.iso").c_str(), 0600));
    // Reaches the FIFO through a script step, besides --image and --image2. Opening a FIFO for
    // reading normally blocks until a writer comes, so a program that tried it would be ended by
    // the timeout with status 124 instead of 3.
    write("insert.kova", "insert fifo.iso\n");
    write("junk.nrg", std::string(4096, 'j'));
    write("six.bin", std::string(6 * 2352, '\0'));
    // At 75 frames a second, 30000000 minutes are 135000000000 frames, far beyond 32 bits, so the
    // time has to be refused before it is narrowed to a block address.
    write("index.cue", "FILE \"six.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 30000000:00:00\n");
    // Used in two roles below: as a script to read (status 2) and as an output to write (status
    // 4).
    std::filesystem::create_directory(path("scripts"));
    // Several cases sit right at a limit. 4294967296 is 2^32 and would become 0 if cut to 32 bits.
    // The highest --lba start, 449849, is 99:59:74 as 449999 frames less the 150 frames before LBA
    // 0. A read of 2 blocks at 4294967295 has its second block past the 32-bit address.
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
        {"--image fifo.iso toc", 3, "fifo.iso' is not a regular file"},
        {"--image2 fifo.iso info", 3, "fifo.iso' is not a regular file"},
        {"script insert.kova", 3, "insert.kova line 1: fifo.iso: 'fifo.iso' is not a regular file"},
        {"--image junk.nrg toc", 3, "junk.nrg: not a Nero image"},
        {"--image index.cue toc", 3, "at most 99:59:74"},
        {"script scripts", 2, "'scripts' is a directory, not a script"},
        {"play --msf 00:09:00-00:08:00", 2, "the end comes before the start"},
        {"play --lba 4294967296+10", 2, "--lba start is at most 449849 (99:59:74)"},
        {"read 4294967295 2 -o x.bin", 2, "runs past the last address READ(10) can carry"},
        {"dump -o /dev/full", 4, "cannot write '/dev/full': No space left on device"},
        {"read 16 1 -o - >/dev/full", 4, "cannot write to standard output: No space left"},
        {"toc >/dev/full", 4, "cannot write to standard output: No space left"},
        {"dump -o scripts", 4, "cannot write 'scripts': Is a directory"},
        {"dump -o missing/x.iso", 4, "cannot create 'missing/x.iso': No such file or directory"},
        {"--trace missing/t.json toc", 4, "cannot create 'missing/t.json'"},
        {"serve --pace fast --listen 127.0.0.1:0 --wav missing/x.wav", 4,
         "cannot create 'missing/x.wav'"},
        {"serve --pace fast --listen 127.0.0.1:0 --wav /dev/full", 4, "cannot write '/dev/full'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        KovaRun r = kova(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::vector<std::string> lines = lines_of(r.err);
        // Must be an ASSERT, because lines[0] is read next and would not exist if stderr were
        // empty. It also ends the whole test, so the cases after a failing one do not run.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        // rfind with position 0 matches only at the start of the line, so this is a prefix check.
        EXPECT_EQ(lines[0].rfind("kova: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    }
}

// A failure in the final write could also give status 4, so the status alone does not show when
// the path was checked; the empty stdout does.
TEST_F(Errors, OutputsAreCheckedBeforeAnythingRuns) {
    // The demo and play write their WAV at the end; an unwritable one fails at once.
    for (const char* args : {"demo --wav missing/x.wav", "play --track 2 --wav missing/x.wav"}) {
        SCOPED_TRACE(args);
        KovaRun r = kova(args);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, "") << "nothing ran";
        EXPECT_NE(r.err.find("kova: cannot create 'missing/x.wav': No such file or directory"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(Errors, EveryScriptLineIsCheckedBeforeAnyRuns) {
    // Each bad line comes after a good request: the script stops with status 2 before it is
    // sent, naming line 2.
    const struct {
        // Owns its text because the last case builds its line at run time: 0x100001 bytes at two
        // hex digits each, one byte more than 1 MiB.
        std::string line;
        const char* message;  // empty: the line is good, and line 3 is the bad one
    } cases[] = {
        {"expect sense 6/28", "sense is written K/AA/QQ in hex, e.g. 6/28/00, not '6/28'"},
        {"expect sense 6/28/00/1", "not '6/28/00/1'"},
        {"expect sense 10/28/00", "not '10/28/00'"},
        {"expect srb zz", "the SRB status 'zz' is not a hexadecimal number"},
        {"expect srb 100", "the SRB status '100' is not a byte"},
        {"expect data", "usage: expect"},
        {"expect id=x ok", "id= 'x' is not a decimal number"},
        {"fault fail-next x 30", "the count 'x' is not a decimal number"},
        {"fault fail-next 99999999999 30", "the count '99999999999' is too large"},
        {"fault fail-opcode 28 1ff", "the error code '1ff' is not a byte"},
        {"fault drive-gone maybe", "'maybe' is neither on nor off"},
        {"fault fail-randomly 0 30", "one in N with N at least 1"},
        {"fault fail-randomly 5 30 seed", "the seed 'seed' is not a decimal number"},
        {"fault lose-results-of 28 x", "the count 'x'"},
        {"fault reset-attention-delay soon", "'soon' is not a number of seconds"},
        {"fault spurious-attention 100", "the attention code '100' is not a byte"},
        {"fault medium-change-during-read x", "the block count 'x'"},
        {"fault cut-block 0 -1", "the byte count '-1'"},
        {"fault stuck-attention 1", "'1' is neither on nor off"},
        {"wait 1e9", "is not a number of seconds"},
        {"send 28 00 00 00 00 00 00 00 01 00 out=00", ""},  // fine: checked at line 3
        {"cdb 12 00 00 00 24 00 out=" + std::string(2 * 0x100001, '0'), "out= is at most"},
    };
    for (const auto& c : cases) {
        // Keeps the failure trace short: the out= case is over two million characters long.
        SCOPED_TRACE(c.line.substr(0, 60));
        // The last line is bad in each script. It gives the one good case something to fail on,
        // and in the others shows that the first bad line is the one reported.
        write("s.kova", "cdb 00 00 00 00 00 00\n" + c.line + "\nfrobnicate\n");
        KovaRun r = kova("script s.kova");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "") << "nothing may run";
        EXPECT_EQ(r.err.rfind(std::string("kova: s.kova line ") + (*c.message ? "2: " : "3: "), 0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find(*c.message ? c.message : "unknown step 'frobnicate'"),
                  std::string::npos)
            << r.err;
    }
}

// The two limits act at different times. The count of outstanding requests is met while the script
// runs, after 64 sends have gone out; the total of data buffers is added up beforehand, so nothing
// is sent.
TEST_F(Errors, AScriptHoldsBoundedRequestsAndData) {
    std::string sends, reads;
    for (int i = 0; i < 100; ++i)
        sends += "send 00 00 00 00 00 00\n";
    for (int i = 0; i < 3000; ++i)
        reads += "send 28 00 00 00 00 00 00 00 01 00 in=1048576\n";
    write("sends.kova", sends);
    write("reads.kova", reads);
    KovaRun r = kova("script sends.kova");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("sent #64\n"), std::string::npos) << r.out;
    // No newline in the pattern, unlike the line above, so longer numbers that begin with 65 are
    // caught as well.
    EXPECT_EQ(r.out.find("sent #65"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("sends.kova line 65: 64 requests are outstanding, the most a script may "
                         "have at once"),
              std::string::npos)
        << r.err;
    r = kova("script reads.kova");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "refused before anything ran";
    EXPECT_NE(r.err.find("reads.kova line 257: the requests up to here ask for 257 MiB of data "
                         "buffers; a script may hold at most 256 MiB"),
              std::string::npos)
        << r.err;
}

// Help that was asked for is a normal result: it goes to stdout and leaves stderr empty, for the
// program and for its commands alike.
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
                         "CONDITION, sense 6/29/00"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace kova::test
