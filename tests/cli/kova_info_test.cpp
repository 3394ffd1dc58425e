// `kova info` on every interface the rig can build: discovery through DriverEntry finds the
// drives where the options put them, and the disc behind them answers.
#include <nlohmann/json.hpp>

#include "tests/cli/kova_run.h"

namespace kova::test {
namespace {

using nlohmann::json;

class Info : public KovaTest {};

TEST_F(Info, DiscoveryOnEachInterface) {
    struct Case {
        std::string options;
        std::string args;                // the argument string handed to discovery
        std::vector<std::string> ports;  // where the driver found the drives
        unsigned irq;
        unsigned spin;
    } cases[] = {
        {"", "", {"0x340"}, 5, 2},
        {"--port 230", "", {"0x230"}, 5, 2},
        {"--port 300 --speed 1", "BASE = 300 DRIVES = 1 SPIN = 1", {"0x300"}, 5, 1},
        {"--image2 none", "BASE = 340 DRIVES = 2", {"0x340", "0x344"}, 5, 2},
        {"--board echo --irq 10", "ADAPTER = 3 BASE = 340 IRQ = 10", {"0x340"}, 10, 2},
        {"--board mediavision --port 388 --image2 demo",
         "ADAPTER = 4 BASE = 388 DRIVES = 2",
         {"0x1F88", "0x1F8C"},
         5,
         2},
        {"--args 'BASE = 340 SPIN = 1'", "BASE = 340 SPIN = 1", {"0x340"}, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        KovaRun r = kova("--json " + c.options + " info");
        ASSERT_EQ(r.status, 0) << r.err;
        const json j = json::parse(r.out);
        EXPECT_EQ(j["driver"]["argument_string"], c.args);
        EXPECT_EQ(j["driver"]["adapters"], 1);
        EXPECT_EQ(j["interface"]["drive_ports"], c.ports);
        EXPECT_EQ(j["interface"]["interrupt_level"], c.irq);
        EXPECT_EQ(j["interface"]["board_interrupt_level"], c.irq);
        EXPECT_EQ(j["interface"]["spin"], c.spin);
        ASSERT_EQ(j["drives"].size(), c.ports.size());
        EXPECT_EQ(j["drives"][0]["vendor"], "KOVA");
        EXPECT_EQ(j["drives"][0]["disc"]["last_track"], 4);
        EXPECT_EQ(j["drives"][0]["disc"]["mcn"], "4006381333931");
    }
}

// The level shown is the one the driver reported (and the port driver connected); when the
// card raises another, info says so and leaves out what would wait for the interrupt.
TEST_F(Info, ShowsTheLevelTheDriverReported) {
    KovaRun r = kova("--json --args 'BASE = 340 IRQ = 7' info");
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["interface"]["interrupt_level"], 7);
    EXPECT_EQ(j["interface"]["board_interrupt_level"], 5);
    EXPECT_EQ(j["drives"][0]["disc"]["last_track"], 4);
    EXPECT_TRUE(j["drives"][0]["disc"]["mcn"].is_null());
    r = kova("--args 'BASE = 340 IRQ = 7' info");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("interrupt level 7"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the card raises level 5"), std::string::npos) << r.out;
}

// A sound card asked for a level it has no line for: discovery refuses it, and info says why.
TEST_F(Info, ALevelTheCardCannotRaiseIsRefusedWithTheReason) {
    struct Case {
        const char* options;
        const char* reason;
    } cases[] = {
        {"--board echo --irq 4",
         "the Echo Speech sound card cannot raise interrupt level 4 (its levels are 3, 5, 7, 9, "
         "10, 11 and 12)"},
        {"--board mediavision --port 388 --irq 9",
         "the Media Vision sound card cannot raise interrupt level 9 (its levels are 2, 3, 4, 5, "
         "6, 7, 10, 11, 12, 14 and 15)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        KovaRun r = kova(std::string(c.options) + " info");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("the driver found no adapter"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST_F(Info, CommandsReachTheSecondDrive) {
    KovaRun r = kova("--board mediavision --port 388 --image2 demo --target 1 --json capacity");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["last_lba"], 1424);
    r = kova("--image2 none --target 1 toc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("NOT READY"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kova::test
