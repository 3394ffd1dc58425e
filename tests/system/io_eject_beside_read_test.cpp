// An eject on one drive while the other drive reads: both finish.
#include "tests/support/discs.h"
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using platform::ScsiResult;

// The eject chain's steps run while every drive is masked; a read outstanding on the other
// drive must get its interrupts back and finish, not wait for the port driver's time-out.
TEST(OtherDrive, ReadOnOneDriveFinishesWhileTheOtherEjects) {
    devices::DiscPtr first = data_disc(20000, 7), second = data_disc(20000, 8);
    rig::Rig r(two_drives(first, second));
    ASSERT_TRUE(ready(r, 0));
    ASSERT_TRUE(ready(r, 1));

    const std::uint32_t blocks = 400;
    auto read_id = r.machine().submit(r.request(read10(1000, blocks), blocks * 2048, 1));
    r.machine().run_for(50 * platform::kMillisecond);
    ASSERT_TRUE(r.machine().outstanding(read_id));
    auto eject_id = r.machine().submit(r.request(start_stop_unit(false, true), 0, 0));

    ScsiResult eject = r.machine().wait(eject_id, 30 * platform::kSecond);
    ScsiResult read = r.machine().wait(read_id, 30 * platform::kSecond);
    EXPECT_TRUE(eject.ok()) << rig::srb_status_name(eject.srb_status);
    ASSERT_TRUE(read.ok()) << rig::srb_status_name(read.srb_status);
    EXPECT_EQ(read.data, expected_data(*second, 1000, blocks));
    EXPECT_FALSE(r.drive(0).has_disc());
    EXPECT_EQ(r.machine().timeouts(), 0u);
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::test
