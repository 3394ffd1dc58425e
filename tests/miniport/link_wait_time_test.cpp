// Waits on the drive are bounded by time, not by counts of port reads (issue 23, item 17): on
// a bus whose port access takes 1 us (ISA), 0.3 us (an emulator, measured under QEMU's TCG)
// or 0.1 us, a register wait lasts about 2 s and the wait for a reset's answer about 5 s, so a
// wait that spans the drive's mechanics (a command held for a 1.5 s spin-up, a 0.4 s reset)
// ends with the drive's answer, not before it. On the 1 us bus the bounds are the ones the
// counts gave.
#include <gtest/gtest.h>

#include <cstring>

#include "miniport/kova.h"
#include "platform/machine.h"
#include "platform/scripted_device.h"
#include "tests/support/driver_records.h"

namespace {

using kova::platform::kMicrosecond;
using kova::platform::kMillisecond;
using kova::platform::kSecond;
using kova::platform::Machine;
using kova::platform::Nanos;
using kova::platform::PortConfig;
using kova::platform::ScriptedDevice;

PortConfig at_cycle(Nanos cycle) {
    PortConfig c;
    c.io_cycle = cycle;
    return c;
}

class WaitTime : public ::testing::TestWithParam<Nanos> {
  protected:
    void SetUp() override { kova::test::one_drive_records(adapter, unit, dev.address(0)); }
    Nanos now() { return machine.clock().now(); }
    // `offset` reads `value` from `delay` on.
    void set_after(Nanos delay, unsigned offset, std::uint8_t value) {
        machine.clock().schedule_in(delay, [this, offset, value] { dev.set(offset, value); });
    }

    Machine machine{at_cycle(GetParam())};
    ScriptedDevice dev{machine.bus(), 0x340, 4};
    ADAPTER_EXTENSION adapter;
    UNIT_EXTENSION unit;
};

// A register that never shows the condition: the wait gives up after about 2 s whatever the
// bus's speed (at 1 us a read, what 1,000,001 samples of two reads took).
TEST_P(WaitTime, ARegisterWaitGivesUpAfterTwoSeconds) {
    dev.set(STATUS_REG, ST_BUSY);
    const Nanos before = now();
    EXPECT_FALSE(WaitForStatusBit(&adapter, &unit, ST_BUSY, 0));
    const Nanos took = now() - before;
    EXPECT_GE(took, 1900 * kMillisecond);
    EXPECT_LE(took, 2100 * kMillisecond);
}

// A command the drive holds for its spin-up (1.5 s), or for a spin-up and the lead-in read
// after a disc was loaded by hand (1.9 s, within the 2 s): the busy and result waits see it
// through.
TEST_P(WaitTime, ARegisterWaitOutlastsASpinUp) {
    for (Nanos held : {400 * kMillisecond, 1500 * kMillisecond, 1900 * kMillisecond}) {
        SCOPED_TRACE(held);
        dev.set(STATUS_REG, ST_BUSY);
        set_after(held, STATUS_REG, 0x00);
        const Nanos before = now();
        EXPECT_TRUE(WaitForStatusBit(&adapter, &unit, ST_BUSY, 0));
        EXPECT_GE(now() - before, held);
        EXPECT_LE(now() - before, held + 100 * kMicrosecond) << "the answer is seen at once";
    }
}

// What answers at once is seen at once: a wait of a few samples has no stall in it.
TEST_P(WaitTime, AShortWaitTakesOnlyItsReads) {
    dev.reads(STATUS_REG, {ST_BUSY, ST_BUSY, ST_BUSY, ST_BUSY, 0x00});
    const Nanos before = now();
    EXPECT_TRUE(WaitForStatusBit(&adapter, &unit, ST_BUSY, 0));
    EXPECT_EQ(now() - before, 6 * GetParam());
}

// The answer to a reset: the drive is back after 0.4 s, or 3 s later than that (the late
// answers the reset paths accept); one that never comes is given up after some 5 s.
TEST_P(WaitTime, TheResetWaitIsBoundedByTime) {
    for (Nanos back : {400 * kMillisecond, 3400 * kMillisecond}) {
        SCOPED_TRACE(back);
        dev.set(STATUS_REG, 0x00);
        set_after(back, STATUS_REG, ST_ATTENTION);
        adapter.drive[0].reset_pending = 1;
        const Nanos before = now();
        EXPECT_TRUE(drive_reset_delay(&adapter, &unit));
        EXPECT_GE(now() - before, back);
        EXPECT_LE(now() - before, back + 100 * kMicrosecond);
    }
    dev.set(STATUS_REG, 0x00);
    const Nanos before = now();
    EXPECT_FALSE(drive_reset_delay(&adapter, &unit));
    const Nanos took = now() - before;
    EXPECT_GE(took, 4900 * kMillisecond);
    EXPECT_LE(took, 5300 * kMillisecond);
}

INSTANTIATE_TEST_SUITE_P(IoCycles, WaitTime, ::testing::Values(1000, 300, 100),
                         [](const ::testing::TestParamInfo<Nanos>& info) {
                             return std::to_string(info.param) + "ns";
                         });

}  // namespace
