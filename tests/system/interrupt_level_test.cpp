// The interrupt is connected at the level the driver's configuration reports, as NT connects
// it; a level that differs from the card's jumper is never heard, so what needs an interrupt
// times out, and a level the bus does not have fails the load.
#include <gtest/gtest.h>

#include <optional>

#include "devices/synthetic_disc.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

using platform::ScsiResult;

TEST(InterruptLevel, ConnectedWhereTheDriverSaysAndHeardOnlyThere) {
    struct Case {
        const char* what;
        rig::Board board;
        std::optional<std::string> args;
        unsigned jumper;
        std::optional<std::uint32_t> range;  // an I/O range from the port driver
        std::optional<std::uint32_t> connected;
        bool reads;
    } cases[] = {
        {"IRQ as jumpered", rig::Board::Plain, "BASE = 340 IRQ = 7", 7, {}, 7, true},
        {"default level 5", rig::Board::Plain, "BASE = 340", 5, {}, 5, true},
        {"IRQ differs from the jumper", rig::Board::Plain, "BASE = 340 IRQ = 7", 5, {}, 7, false},
        {"no IRQ on a card jumpered to 10", rig::Board::Plain, "BASE = 340", 10, {}, 5, false},
        {"IRQ = 0: no interrupt", rig::Board::Plain, "BASE = 340 IRQ = 0", 5, {}, {}, false},
        {"the port driver's range and level", rig::Board::Plain, {}, 9, 0x340, 9, true},
        {"a sound card raises what it is programmed with",
         rig::Board::EchoSpeech,
         {},
         10,
         {},
         10,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig::RigOptions o = one_drive(
            devices::SyntheticDiscBuilder().data_track(2000, devices::TrackMode::Mode1, 4).build());
        o.board = c.board;
        o.args = c.args;
        o.irq = c.jumper;
        if (c.range) {
            o.range_start = c.range;
            o.range_length = 4;
        }
        rig::Rig r(o);
        ASSERT_EQ(r.load_status(), 0);
        EXPECT_EQ(r.machine().interrupt_level(0), c.connected);
        ASSERT_TRUE(ready(r));  // answered from the driver's records and polled commands
        platform::ScsiRequest read = r.request(read10(16, 2), 2 * 2048, 0);
        read.timeout_seconds = 5;
        ScsiResult res = r.machine().execute(read);
        if (c.reads) {
            EXPECT_TRUE(res.ok()) << rig::srb_status_name(res.srb_status);
            EXPECT_EQ(r.machine().timeouts(), 0u);
        } else {
            // As on NT: the request waits for an interrupt that never comes, times out, and the
            // port driver resets the bus, which hands it back.
            EXPECT_EQ(res.status(), SRB_STATUS_BUS_RESET);
            EXPECT_EQ(r.machine().timeouts(), 1u);
        }
        EXPECT_NO_FAULTS(r);
    }
}

TEST(InterruptLevel, ALevelTheBusDoesNotHaveFailsTheLoad) {
    for (const char* args : {"BASE = 340 IRQ = 16", "BASE = 340 IRQ = 99"}) {
        SCOPED_TRACE(args);
        rig::RigOptions o = one_drive(nullptr);
        o.args = args;
        rig::Rig r(o);
        EXPECT_EQ(std::uint32_t(r.load_status()), 0xC000000Du);  // STATUS_INVALID_PARAMETER
        EXPECT_FALSE(r.adapter_found());
        EXPECT_NO_FAULTS(r);
    }
}

}  // namespace
}  // namespace kova::test
