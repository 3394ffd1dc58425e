// libiscsi's conformance tool, iscsi-test-cu, against `kova serve`: every test it passes on
// tgt for a read-only CD, the residual and verify families, and the reads past the end. Each
// family runs against a target of its own (some eject and load). docs/serve.md lists the
// tests that skip and why.
#include <map>
#include <regex>
#include <sstream>

#include "tests/serve/serve_fixture.h"
#include "tests/support/shell.h"

namespace kova::test {
namespace {

// A data disc: the demo disc's data track (300 blocks), as `kova dump` reads it, removed when
// the test process ends.
const std::string& data_disc() {
    static const struct Scratch {
        std::string dir = [] {
            char tmpl[] = "/tmp/kova_conformance_XXXXXX";
            return std::string(mkdtemp(tmpl));
        }();
        ~Scratch() { std::filesystem::remove_all(dir); }
    } scratch;
    static const std::string path = [] {
        const std::string p = scratch.dir + "/data.iso";
        shell(std::string(KOVA_BINARY_DIR) + "/tools/kova dump -o " + p + " >/dev/null 2>&1");
        return p;
    }();
    return path;
}

// Each test iscsi-test-cu ran in `family`: "passed", "FAILED" or "SKIPPED: why".
std::map<std::string, std::string> run_family(const std::string& family, std::string* out) {
    ServeProcess server({"--image", data_disc()});
    std::map<std::string, std::string> results;
    if (server.port() == 0)
        return results;
    *out = shell("timeout 120 iscsi-test-cu -v -t ALL." + family + " " + server.url(0) + " 2>&1");
    std::istringstream in(*out);
    std::string name, text;
    auto settle = [&] {
        if (name.empty())
            return;
        const auto passed = text.find("passed"), failed = text.find("FAILED"),
                   skipped = text.find("[SKIPPED]");
        if (failed != std::string::npos && (passed == std::string::npos || failed < passed))
            results[name] = "FAILED";
        else if (skipped != std::string::npos && skipped < passed)
            results[name] =
                "SKIPPED: " + text.substr(skipped + 10, text.find('\n', skipped) - skipped - 10);
        else if (passed != std::string::npos)
            results[name] = "passed";
        else
            results[name] = "no result";
    };
    const std::regex test_line("^  Test: (\\S+) \\.\\.\\.(.*)$");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, test_line)) {
            settle();
            name = family + "." + m[1].str();
            text = m[2].str() + "\n";
        } else if (line.rfind("Suite: ", 0) == 0 || line.rfind("Run Summary", 0) == 0) {
            settle();
            name.clear();
        } else {
            text += line + "\n";
        }
    }
    settle();
    EXPECT_EQ(server.stop(), 0) << server.log();
    return results;
}

struct Family {
    const char* name;
    std::vector<const char*> pass;  // tests that must pass; the rest must not fail
};

void PrintTo(const Family& f, std::ostream* os) {
    *os << f.name;
}

void expect_family(const Family& f) {
    if (!have_tool("/usr/bin/iscsi-test-cu"))
        GTEST_SKIP() << "libiscsi-bin not installed";
    std::string out;
    const auto results = run_family(f.name, &out);
    ASSERT_FALSE(results.empty()) << out;
    for (const char* t : f.pass) {
        auto it = results.find(std::string(f.name) + "." + t);
        ASSERT_NE(it, results.end()) << t << " did not run\n" << out;
        EXPECT_EQ(it->second, "passed") << it->first;
    }
    for (const auto& [test, result] : results)
        EXPECT_NE(result, "FAILED") << test;
}

class Conformance : public ::testing::TestWithParam<Family> {};

TEST_P(Conformance, Passes) {
    expect_family(GetParam());
}

// What tgt passes for a read-only CD, and the families issue 24 names.
INSTANTIATE_TEST_SUITE_P(
    IscsiTestCu, Conformance,
    ::testing::Values(
        Family{"Inquiry",
               {"Standard", "AllocLength", "EVPD", "SupportedVPD", "VersionDescriptors"}},
        Family{"ReadCapacity10", {"Simple"}}, Family{"TestUnitReady", {"Simple"}},
        Family{"StartStopUnit", {"Simple", "PwrCnd", "NoLoej"}},
        Family{"Verify10",
               {"Simple", "BeyondEol", "ZeroBlocks", "Flags", "Mismatch", "MismatchNoCmp"}},
        Family{"iSCSIResiduals", {"Read10Invalid", "Read10Residuals", "Read12Residuals"}},
        Family{"iSCSIcmdsn", {"iSCSICmdSnTooHigh", "iSCSICmdSnTooLow"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The reads past the last block: LOGICAL BLOCK ADDRESS OUT OF RANGE before the drive is
// asked. A read of one piece goes to the unit as it is, so this holds with the driver's own
// check of a read that runs past the end.
INSTANTIATE_TEST_SUITE_P(ReadsPastTheEnd, Conformance,
                         ::testing::Values(Family{"Read6", {"Simple", "BeyondEol"}},
                                           Family{"Read10", {"Simple", "BeyondEol", "ZeroBlocks"}},
                                           Family{"Read12", {"Simple", "BeyondEol", "ZeroBlocks"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kova::test
