// A drive whose disc state the driver has lost (DISC_UNKNOWN) is asked again by the next
// command that needs the disc: a disc in the drive is brought up, an empty drive refuses the
// spin-up at once and is not reset for it.
#include <gtest/gtest.h>

#include <algorithm>

#include "devices/synthetic_disc.h"
#include "tests/support/discs.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

// Built once: every test here reads the same disc.
devices::DiscPtr shared_disc() {
    static const devices::DiscPtr d = data_disc(600, 5);
    return d;
}

std::size_t count(const std::vector<std::uint8_t>& ops, std::uint8_t op) {
    return std::size_t(std::count(ops.begin(), ops.end(), op));
}

// STOP UNIT whose spin-down result is lost: the drive stopped, the driver knows nothing of the
// disc, no attention follows. The next READ or START UNIT spins the disc up again.
TEST(DiscStateRecovery, ALostSpinDownResultLeavesTheDiscUsable) {
    for (bool read_first : {true, false}) {
        SCOPED_TRACE(read_first ? "READ first" : "START UNIT first");
        rig::Rig r(one_drive(shared_disc()));
        ASSERT_TRUE(ready(r));
        r.drive().faults().lose_results_of(DRV_SPIN_DOWN, 1);
        EXPECT_SENSE(r.execute(cdb::start_stop_unit(false, false)), 0x04, 0x00, 0x00);
        EXPECT_FALSE(r.drive().spinning());
        EXPECT_EQ(adapter_of(r)->drive[0].disc_state, DISC_UNKNOWN);
        if (!read_first) {
            EXPECT_TRUE(r.execute(cdb::start_stop_unit(true, false)).ok());
        }
        const platform::ScsiResult read = r.execute(read10(16, 2), 2 * 2048);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.data, expected_data(*shared_disc(), 16, 2));
        EXPECT_TRUE(r.execute(test_unit_ready()).ok());
        EXPECT_NO_FAULTS(r);
    }
}

// After an eject nothing is known either; the drive, with its tray open, answers the one
// spin-up with "no disc" and the read fails at once (medium not present), without a drive
// reset.
TEST(DiscStateRecovery, AnEmptyDriveIsAskedOnceAndNotReset) {
    rig::Rig r(one_drive(shared_disc()));
    ASSERT_TRUE(ready(r));
    ASSERT_TRUE(r.execute(cdb::start_stop_unit(false, true)).ok());  // eject
    r.machine().run_for(2 * platform::kSecond);
    r.clear_drive_commands();
    const platform::ScsiResult read = r.execute(read10(16, 1), 2048);
    EXPECT_SENSE(read, 0x02, 0x3A, 0x00);
    EXPECT_EQ(count(r.drive_commands(0), DRV_SPIN_UP), 1u);
    EXPECT_LT(read.completed_at - read.submitted_at, 10 * platform::kMillisecond);
    EXPECT_EQ(adapter_of(r)->drive[0].disc_state, DISC_ABSENT);
    // Known to be empty now: the next read does not ask for a spin-up.
    r.clear_drive_commands();
    EXPECT_FALSE(r.execute(read10(16, 1), 2048).ok());
    EXPECT_EQ(count(r.drive_commands(0), DRV_SPIN_UP), 0u);
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::test
