// A drive whose attention never clears (the stuck-attention fault) with a code raised while it
// is idle, on the live interrupt path: the interrupt routine services its bounded number of
// codes and then leaves that drive's attention interrupt off, so the machine runs on; the
// next request re-arms it and is served, or fails cleanly when it needs the drive.
#include <gtest/gtest.h>

#include "devices/synthetic_disc.h"
#include "tests/support/discs.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

using platform::kMillisecond;
using platform::kSecond;
using platform::ScsiResult;

// Starts the storm on drive `target`: the code is raised with the drive idle and
// attention-only enabled, so the latched line rises at once.
void start_storm(rig::Rig& r, std::uint8_t target) {
    r.drive(target).faults().set_stuck_attention(true);
    r.drive(target).faults().raise_spurious_attention(0x22);
}

TEST(AttentionStorm, EndsAndTheNextRequestsAreServedOrFailCleanly) {
    devices::DiscPtr disc = data_disc(20000, 3);
    rig::Rig r(one_drive(disc));
    ASSERT_TRUE(ready(r));
    const std::uint64_t edges = r.machine().irq().rising_edges();
    start_storm(r, 0);
    r.machine().run_for(kSecond);  // returns: the line is not raised over and over

    EXPECT_LE(r.machine().irq().rising_edges() - edges, 2u);
    EXPECT_EQ(adapter_of(r)->drive[0].irq_mask & IRQ_ATTENTION, 0);
    EXPECT_NO_FAULTS(r);

    // Each request re-arms the attention interrupt, which is serviced once more and left off
    // again. A request answered from the driver's records is served; one that needs a
    // command fails, since no command is written while an attention is pending.
    EXPECT_TRUE(r.execute(test_unit_ready()).ok());
    ScsiResult read = r.execute(read10(100, 2), 2 * 2048, 0, 10 * kSecond);
    ASSERT_TRUE(read.completed);
    EXPECT_SENSE(read, 0x0B, 0x11, 0x00);
    EXPECT_EQ(r.machine().timeouts(), 0u);
    r.machine().run_for(kSecond);
    EXPECT_NO_FAULTS(r);

    // Once the attention clears again, reads work.
    r.drive().faults().set_stuck_attention(false);
    ScsiResult again = r.execute(read10(100, 2), 2 * 2048);
    ASSERT_TRUE(again.ok()) << rig::describe_sense(again.sense_key(), again.asc(), again.ascq());
    EXPECT_EQ(again.data, expected_data(*disc, 100, 2));
    EXPECT_EQ(adapter_of(r)->drive[0].irq_mask, IRQ_ATTENTION);
    EXPECT_NO_FAULTS(r);
}

// The drives share the line: a storm on one drive does not hold up a read on the other.
TEST(AttentionStorm, OnOneDriveLeavesAReadOnTheOtherToFinish) {
    devices::DiscPtr first = data_disc(20000, 4), second = data_disc(20000, 5);
    rig::Rig r(two_drives(first, second));
    ASSERT_TRUE(ready(r, 0));
    ASSERT_TRUE(ready(r, 1));
    const std::uint32_t blocks = 100;
    auto read_id = r.machine().submit(r.request(read10(2000, blocks), blocks * 2048, 0));
    r.machine().run_for(50 * kMillisecond);
    ASSERT_TRUE(r.machine().outstanding(read_id));
    start_storm(r, 1);

    ScsiResult read = r.machine().wait(read_id, 30 * kSecond);
    ASSERT_TRUE(read.ok()) << rig::srb_status_name(read.srb_status);
    EXPECT_EQ(read.data, expected_data(*first, 2000, blocks));
    EXPECT_EQ(r.machine().timeouts(), 0u);
    EXPECT_TRUE(r.execute(test_unit_ready(), 0, 1).ok());
    EXPECT_NO_FAULTS(r);
}

// A drive that keeps its attention up and loses a result: each of the driver's waits services
// the attention once, finds it stuck, and then only polls for what it waits for. Servicing it
// on every poll made one TEST UNIT READY of a stopped unit spend some 100 s inside the driver;
// now its few waits take their poll bound each. Once the attention clears, a read brings the
// disc up again.
TEST(AttentionStorm, AWaitForALostResultServicesAStuckAttentionOnce) {
    devices::DiscPtr disc = data_disc(20000, 6);
    rig::Rig r(one_drive(disc));
    ASSERT_TRUE(ready(r));
    ASSERT_TRUE(r.execute(cdb::start_stop_unit(false, false)).ok());  // stopped: TUR asks
    r.drive().faults().set_stuck_attention(true);
    r.drive().faults().lose_next_results(1);
    r.drive().faults().raise_spurious_attention(0x22, kMillisecond);  // while it waits
    const ScsiResult tur = r.execute(test_unit_ready(), 0, 0, 200 * kSecond);
    ASSERT_TRUE(tur.completed);
    EXPECT_LT(tur.completed_at - tur.submitted_at, 15 * kSecond);
    EXPECT_EQ(r.machine().timeouts(), 0u);

    r.drive().faults().set_stuck_attention(false);
    r.machine().run_for(kSecond);
    ScsiResult read = r.execute(read10(100, 2), 2 * 2048);
    if (read.sense_key() == 0x06)  // the change the resets caused, reported once
        read = r.execute(read10(100, 2), 2 * 2048);
    ASSERT_TRUE(read.ok()) << rig::describe_sense(read.sense_key(), read.asc(), read.ascq());
    EXPECT_EQ(read.data, expected_data(*disc, 100, 2));
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::test
