// The scripted register device that unit tests of driver routines talk to.
#include "platform/scripted_device.h"

#include <gtest/gtest.h>

#include "platform/machine.h"

namespace {

using namespace kova::platform;

// A port's scripted values are consumed one per read, and the last one then stays as the answer.
// Three values thus serve five reads: 0x80, 0x80, 0x00, then 0x00 twice more.
TEST(ScriptedDevice, AnswersFromTheScriptThenStickyAndRecordsEveryAccessInOrder) {
    Machine m;
    ScriptedDevice dev(m.bus(), 0x340, 4);
    dev.reads(0, {0x80, 0x80, 0x00});
    EXPECT_EQ(ScsiPortReadPortUchar(dev.address(1)), 0xFF) << "unscripted ports read idle";
    ScsiPortWritePortUchar(dev.address(3), 0x88);
    std::vector<std::uint8_t> seen;
    for (int i = 0; i < 5; ++i)
        seen.push_back(ScsiPortReadPortUchar(dev.address(0)));
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0x80, 0x80, 0x00, 0x00, 0x00}));
    EXPECT_EQ(dev.queued(0), 0u);

    // One unscripted read, one write and five scripted reads make seven entries.
    ASSERT_EQ(dev.log().size(), 7u);
    // The fields are offset, write flag, value and time. Each access advances the virtual clock by
    // one microsecond, so the first is stamped 1 and the second 2.
    EXPECT_EQ(dev.log()[0], (ScriptedDevice::Access{1, false, 0xFF, 1 * kMicrosecond}));
    EXPECT_EQ(dev.log()[1], (ScriptedDevice::Access{3, true, 0x88, 2 * kMicrosecond}));
    EXPECT_EQ(dev.writes(3), (std::vector<std::uint8_t>{0x88}));
    EXPECT_EQ(dev.writes().size(), 1u);
    EXPECT_EQ(dev.read_count(0), 5u);

    // A queued value wins over the one given to set(), and becomes the sticky value in its place,
    // so 0x41 is not read here. With the queue empty, the later set() takes effect at once.
    dev.set(0, 0x41).reads(0, {0x01});
    EXPECT_EQ(ScsiPortReadPortUchar(dev.address(0)), 0x01);
    EXPECT_EQ(ScsiPortReadPortUchar(dev.address(0)), 0x01);
    dev.set(0, 0x41);
    EXPECT_EQ(ScsiPortReadPortUchar(dev.address(0)), 0x41);
    // Four registers give offsets 0 to 3, so 4 is the first one out of range.
    EXPECT_THROW(dev.reads(4, {1}), std::out_of_range);
}

TEST(ScriptedDevice, WriteHooksChangeTheScriptAsTheDriverWrites) {
    Machine m;
    // The last argument replaces 0xFF as the answer of unscripted ports.
    ScriptedDevice dev(m.bus(), 0x230, 4, "drive", 0x00);
    std::vector<std::pair<unsigned, std::uint8_t>> any;
    // A reset write makes the status show attention after three busy reads.
    dev.on_write(3, [&](std::uint8_t v) {
        if (v & 0x80)
            dev.repeat(0, 0x80, 3).reads(0, {0x08});
    });
    dev.on_any_write([&](unsigned offset, std::uint8_t v) { any.emplace_back(offset, v); });
    // Bit 7 is clear, so the hook leaves the script alone and the next read still gets the idle
    // value. The general hook records this write too.
    ScsiPortWritePortUchar(dev.address(3), 0x00);
    EXPECT_EQ(ScsiPortReadPortUchar(dev.address(0)), 0x00);
    ScsiPortWritePortUchar(dev.address(3), 0x80);
    std::vector<std::uint8_t> seen;
    for (int i = 0; i < 5; ++i)
        seen.push_back(ScsiPortReadPortUchar(dev.address(0)));
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0x08, 0x08}));
    EXPECT_EQ(any, (std::vector<std::pair<unsigned, std::uint8_t>>{{3, 0x00}, {3, 0x80}}));

    // Word accesses reach the device as two byte accesses, low byte first.
    dev.reads(1, {0x34}).reads(2, {0x12});
    // Offset 1 supplies the low byte 0x34 and offset 2 the high byte 0x12.
    EXPECT_EQ(ScsiPortReadPortUshort(reinterpret_cast<PUSHORT>(dev.address(1))), 0x1234);
    EXPECT_NE(dev.dump().find("W 0x80"), std::string::npos);
}

TEST(ScriptedDevice, DetachesFromTheBusWhenDestroyed) {
    Machine m;
    {
        // The idle value 0x00 differs from the 0xFF of an unclaimed port, so the reads show
        // whether the device is attached.
        ScriptedDevice dev(m.bus(), 0x340, 4, "first", 0x00);
        EXPECT_EQ(m.bus().read8(0x340), 0x00);
        EXPECT_THROW(ScriptedDevice(m.bus(), 0x342, 4), std::logic_error) << "overlapping claim";
    }
    EXPECT_EQ(m.bus().read8(0x340), 0xFF);
}

}  // namespace
