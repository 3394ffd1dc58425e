// The driver on machines whose port accesses are faster than the ISA bus's 1 us (issue 23,
// item 17): under an emulator a port read takes some 0.3 us. The waits that span the drive's
// mechanics (the answer to a reset, a command the drive holds for a spin-up) are bounded by
// time, so a class driver's first requests, a device reset, an abort and a late reset answer
// work at 0.3 us and 0.1 us as at 1 us. (The whole suite runs at such speeds too, with
// KOVA_IO_CYCLE_NS=300 or 100 in the environment: docs/driver-link.md.)
#include <gtest/gtest.h>

#include "tests/support/discs.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

// Built once: every test here reads the same disc.
devices::DiscPtr shared_disc() {
    static const devices::DiscPtr d = data_disc(6000, 7);
    return d;
}

class IoCycle : public ::testing::TestWithParam<platform::Nanos> {
  protected:
    rig::RigOptions options(devices::DiscPtr disc = shared_disc()) {
        rig::RigOptions o = one_drive(std::move(disc));
        o.io_cycle = GetParam();
        return o;
    }
    static bool reads(rig::Rig& r, std::uint32_t lba) {
        auto read = r.execute(read10(lba, 4), 4 * 2048);
        return read.ok() && read.data == expected_data(*shared_disc(), std::int32_t(lba), 4);
    }
};

TEST_P(IoCycle, TheMachineRunsAtTheCycleAsked) {
    rig::Rig r(options());
    EXPECT_EQ(r.machine().bus().cycle(), GetParam());
}

// Power-on: the set-up's reset, spin-up and first look at the disc; then the reads.
TEST_P(IoCycle, AClassDriversFirstRequests) {
    rig::Rig r(options());
    EXPECT_SENSE(r.execute(test_unit_ready()), 0x06, 0x29, 0x00);
    ASSERT_TRUE(ready(r));
    EXPECT_TRUE(r.execute(inquiry(36), 36).ok());
    EXPECT_TRUE(r.execute(cdb::read_capacity(), 8).ok());
    EXPECT_TRUE(reads(r, 100));
    EXPECT_NO_FAULTS(r);
}

// A device reset and a bus reset: the drive's 0.4 s reset, its spin-up and the table read
// again, with commands the drive holds meanwhile.
TEST_P(IoCycle, ResetsBringTheDriveBack) {
    for (std::uint8_t function : {SRB_FUNCTION_RESET_DEVICE, SRB_FUNCTION_RESET_BUS}) {
        SCOPED_TRACE(int(function));
        rig::Rig r(options());
        ASSERT_TRUE(ready(r));
        ASSERT_TRUE(r.machine().execute(srb_function(function)).ok());
        EXPECT_SENSE(r.execute(test_unit_ready()), 0x06, 0x29, 0x00);
        EXPECT_TRUE(ready(r));
        EXPECT_TRUE(reads(r, 2000));
        EXPECT_NO_FAULTS(r);
    }
}

// An abort of an outstanding read resets and spins up the drive while the port driver waits.
TEST_P(IoCycle, AnAbortedReadAndTheReadsAfterIt) {
    rig::Rig r(options());
    ASSERT_TRUE(ready(r));
    auto id = r.machine().submit(r.request(read10(3000, 200), 200 * 2048, 0));
    r.machine().run_for(100 * platform::kMillisecond);
    platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
    abort.abort_target = id;
    ASSERT_TRUE(r.machine().execute(abort).ok());
    EXPECT_EQ(r.machine().take(id).status(), SRB_STATUS_ABORTED);
    ASSERT_TRUE(ready(r));
    EXPECT_TRUE(reads(r, 10));
    EXPECT_NO_FAULTS(r);
}

// A drive whose reset answer comes 2.6 s late (3 s after the reset) is still set up.
TEST_P(IoCycle, ADriveAnsweringItsResetLateIsSetUp) {
    rig::RigOptions o = options();
    o.load_driver = false;
    rig::Rig r(o);
    r.drive().faults().set_reset_attention_delay(2600 * platform::kMillisecond);
    r.load();
    ASSERT_TRUE(r.adapter_found());
    auto first = r.execute(test_unit_ready());
    EXPECT_NE(first.status(), SRB_STATUS_NO_DEVICE);  // a drive that was not set up answers so
    ASSERT_TRUE(ready(r));
    EXPECT_TRUE(reads(r, 300));
    EXPECT_NO_FAULTS(r);
}

// A disc swapped by hand while the class driver polls TEST UNIT READY every 250 ms.
TEST_P(IoCycle, ADiscSwappedUnderTestUnitReady) {
    rig::Rig r(options());
    ASSERT_TRUE(ready(r));
    r.drive().insert(shared_disc());
    bool attention = false, good = false;
    for (int i = 0; i < 40 && !good; ++i) {
        auto tur = r.execute(test_unit_ready());
        attention = attention || (tur.sense_key() == 0x06 && tur.asc() == 0x28);
        good = tur.ok();
        r.machine().run_for(250 * platform::kMillisecond);
    }
    EXPECT_TRUE(attention);
    EXPECT_TRUE(good);
    EXPECT_TRUE(reads(r, 4000));
    EXPECT_NO_FAULTS(r);
}

INSTANTIATE_TEST_SUITE_P(Cycles, IoCycle, ::testing::Values(platform::kMicrosecond, 300, 100),
                         [](const ::testing::TestParamInfo<platform::Nanos>& info) {
                             return std::to_string(info.param) + "ns";
                         });

}  // namespace
}  // namespace kova::test
