// A device reset while a read is outstanding on the same unit.
#include "tests/support/discs.h"
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

// The reset ends the drive's read: the read is handed back at once as ended by a reset, not
// left to the port driver's time-out (whose bus reset would also hit the other drive).
TEST(DeviceReset, HandsBackTheReadItEnded) {
    devices::DiscPtr disc = data_disc(20000, 4);
    rig::Rig r(one_drive(disc));
    ASSERT_TRUE(ready(r));
    const std::uint32_t blocks = 200;
    auto read_id = r.machine().submit(r.request(read10(5000, blocks), blocks * 2048, 0));
    r.machine().run_for(50 * platform::kMillisecond);
    ASSERT_TRUE(r.machine().outstanding(read_id));

    platform::ScsiResult done = r.machine().execute(srb_function(SRB_FUNCTION_RESET_DEVICE));
    EXPECT_TRUE(done.ok());
    platform::ScsiResult read = r.machine().result(read_id);
    ASSERT_TRUE(read.completed);
    EXPECT_EQ(read.status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(unit_of(r)->previous_srb, nullptr);

    ASSERT_TRUE(ready(r));  // the reset's unit attention, then the drive reads again
    platform::ScsiResult again = r.execute(read10(5000, 2), 2 * 2048);
    EXPECT_TRUE(again.ok());
    EXPECT_EQ(r.machine().timeouts(), 0u);
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::test
