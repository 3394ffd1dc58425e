// An abort that fails while a read is outstanding on the same unit.
#include "tests/support/discs.h"
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using platform::ScsiResult;

// An abort that names a request other than the outstanding read fails and leaves that read
// alone: it still completes with its data.
TEST(FailedAbort, LeavesTheOutstandingReadToFinish) {
    devices::DiscPtr disc = data_disc(20000, 9);
    rig::Rig r(one_drive(disc));
    ASSERT_TRUE(ready(r));
    auto done = r.machine().submit(r.request(read10(10, 1), 2048, 0));
    ASSERT_TRUE(r.machine().wait(done).ok());

    const std::uint32_t blocks = 200;
    auto read_id = r.machine().submit(r.request(read10(5000, blocks), blocks * 2048, 0));
    r.machine().run_for(50 * platform::kMillisecond);
    ASSERT_TRUE(r.machine().outstanding(read_id));

    platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
    abort.abort_target = done;
    EXPECT_EQ(r.machine().execute(abort).status(), SRB_STATUS_ABORT_FAILED);

    ScsiResult read = r.machine().wait(read_id, 30 * platform::kSecond);
    ASSERT_TRUE(read.ok()) << rig::srb_status_name(read.srb_status);
    EXPECT_EQ(read.data, expected_data(*disc, 5000, blocks));
    EXPECT_EQ(r.machine().timeouts(), 0u);
    UNIT_EXTENSION* u = unit_of(r);
    EXPECT_EQ(u->current_srb, nullptr);
    EXPECT_EQ(u->previous_srb, nullptr);
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::test
