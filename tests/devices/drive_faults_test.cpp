// Each injected fault does what it says, seen from the registers.
#include <gtest/gtest.h>

#include "devices/synthetic_disc.h"
#include "tests/devices/drive_bench.h"

namespace kova::devices::testing {
namespace {

// Gives each test a fresh bench with a 2000-block Mode 1 disc already loaded, so a read succeeds
// unless a fault gets in its way. Faults are set on that bench's drive and go away with it.
class DriveFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        disc_ = SyntheticDiscBuilder().data_track(2000, TrackMode::Mode1, 3).build();
        b.load(disc_);
    }
    CdromDrive::Faults& faults() { return b.drive->faults(); }
    DiscPtr disc_;
    DriveBench b;
};

// The count of fail_next_commands is used up by commands of differing opcodes, so the third
// command passes. The count of fail_opcode is used up only by its own opcode: the kMechStatus in
// between passes and leaves the one failure for the read.
TEST_F(DriveFaults, ErrorResultsForTheNextCommandsOrAnOpcode) {
    faults().fail_next_commands(2, 0x55);
    EXPECT_TRUE(b.command(op::kMechStatus).failed_with(0x55));
    EXPECT_TRUE(b.command(op::kRequestConfig).failed_with(0x55));
    EXPECT_TRUE(b.command(op::kMechStatus).ok());
    faults().fail_opcode(op::kRead, 0x2D, 1);
    EXPECT_TRUE(b.command(op::kMechStatus).ok());
    EXPECT_TRUE(b.read(10, 1, 2048).result.failed_with(0x2D));
    EXPECT_TRUE(b.read(10, 1, 2048).result.ok());
}

TEST_F(DriveFaults, RandomErrorsRepeatWithTheSeed) {
    auto run = [&](std::uint64_t seed) {
        // Setting the fault again restarts its sequence from the seed, and clear() at the end
        // keeps it from leaking into the next run.
        faults().fail_randomly(seed, 3, 0x30);
        std::string pattern;
        for (int i = 0; i < 30; ++i)
            pattern += b.command(op::kMechStatus).ok() ? '.' : 'x';
        faults().clear();
        return pattern;
    };
    std::string a = run(42), again = run(42), other = run(7);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    // A run without a single failure, or with nothing else, could repeat just as well, so the
    // pattern must hold both outcomes.
    EXPECT_NE(a.find('x'), std::string::npos);
    EXPECT_NE(a.find('.'), std::string::npos);
}

TEST_F(DriveFaults, LostResultNeverArrivesButTheDriveGoesOn) {
    faults().lose_next_results(1);
    b.send(op::kMechStatus);
    EXPECT_FALSE(b.read_result(1 * kSecond).arrived);
    EXPECT_EQ(b.status() & reg::kBusy, 0);
    EXPECT_TRUE(b.command(op::kMechStatus).ok());
    // This form takes no count: two kSubcode commands in a row lose their results, while kUpc is
    // still answered.
    faults().lose_results_of(op::kSubcode);
    EXPECT_FALSE(b.command(op::kSubcode, {}, 1 * kSecond).arrived);
    EXPECT_FALSE(b.command(op::kSubcode, {}, 1 * kSecond).arrived);
    EXPECT_TRUE(b.command(op::kUpc).ok());
}

TEST_F(DriveFaults, MissingAndLateResetAttention) {
    faults().set_reset_attention_missing(true);
    EXPECT_TRUE(b.reset().empty());
    // Five seconds, the same limit the late attention gets below, tells a missing attention from a
    // late one.
    b.idle(5 * kSecond);
    EXPECT_EQ(b.status() & (reg::kAttention | reg::kBusy), 0) << "ready, but silent";
    faults().set_reset_attention_missing(false);
    faults().set_reset_attention_delay(2 * kSecond);
    b.out(reg::kControl, reg::kReset);
    Nanos start = b.clock.now();
    ASSERT_TRUE(b.wait(reg::kAttention, reg::kAttention, 5 * kSecond, 1 * kMillisecond, false));
    // The delay is added to the normal reset time, so the lower bound is the sum of the two.
    EXPECT_GE(b.clock.now() - start, DriveConfig{}.reset_time + 2 * kSecond);
    EXPECT_EQ(b.take_attentions(), std::vector<std::uint8_t>{0x80});
}

TEST_F(DriveFaults, SpuriousAndStuckAttention) {
    faults().raise_spurious_attention(0x64, 100 * kMillisecond);
    // The two steps bracket the due time: nothing at 99 ms, the code there at 101 ms.
    b.clock.advance(99 * kMillisecond);
    EXPECT_EQ(b.status() & reg::kAttention, 0);
    b.clock.advance(2 * kMillisecond);
    EXPECT_EQ(b.take_attentions(), std::vector<std::uint8_t>{0x64});

    faults().set_stuck_attention(true);
    faults().raise_spurious_attention(0x70);
    b.clock.advance(1 * kMillisecond);
    // While stuck, a clear neither drops the attention bit nor moves the result register on from
    // 0x70.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b.in(reg::kResult), 0x70);
        b.control(reg::kClearAttention);
        EXPECT_TRUE(b.status() & reg::kAttention) << "never clears";
    }
    faults().set_stuck_attention(false);
    b.control(reg::kClearAttention);
    EXPECT_EQ(b.status() & reg::kAttention, 0);
}

TEST_F(DriveFaults, MediumChangeInTheMiddleOfARead) {
    DiscPtr other = SyntheticDiscBuilder().data_track(500, TrackMode::Mode1, 9).build();
    faults().change_medium_during_read(3, other);
    // Drops the codes logged while the first disc was loaded, so that the list compared at the end
    // holds the swap's codes alone.
    b.attentions.clear();
    auto r = b.read(100, 8, 2048);
    EXPECT_EQ(r.blocks.size(), 3u);
    EXPECT_TRUE(r.result.failed_with(0x2D));
    b.idle(10 * kMillisecond);
    EXPECT_TRUE(b.saw_attention(0x80));
    EXPECT_EQ(b.drive->disc(), other.get());
    // The drive loads the new disc by itself; a read sent meanwhile waits for the load.
    auto next = b.read(100, 1, 2048);
    EXPECT_TRUE(next.result.ok());
    ASSERT_EQ(next.blocks.size(), 1u);
    std::vector<std::uint8_t> want(2048);
    ASSERT_TRUE(other->read_user_data(100, want.data()));
    EXPECT_EQ(next.blocks[0], want);
    // Moves codes still pending into the log before the comparison. The order matters: 0x80 for
    // the new disc, 0x24 once it has spun up, 0x62 once its lead-in is read.
    b.take_attentions();
    EXPECT_EQ(b.attentions, (std::vector<std::uint8_t>{0x80, 0x24, 0x62}));
}

// Needs its own bench, because the fixture's drive loads a disc by itself. Without that the swap
// ends at 0x80, and a later read is refused with 0x22 instead of being held for a load.
TEST(DriveFaultsWaitingDrive, MediumChangeLeavesTheNewDiscStopped) {
    DriveConfig config;
    config.loads_by_itself = false;
    DriveBench b(config);
    b.load(SyntheticDiscBuilder().data_track(2000, TrackMode::Mode1, 3).build());
    DiscPtr other = SyntheticDiscBuilder().data_track(500, TrackMode::Mode1, 9).build();
    b.drive->faults().change_medium_during_read(3, other);
    b.attentions.clear();
    EXPECT_TRUE(b.read(100, 8, 2048).result.failed_with(0x2D));
    b.idle(3 * kSecond);
    EXPECT_EQ(b.attentions, std::vector<std::uint8_t>{0x80});
    EXPECT_TRUE(b.read(100, 1, 2048).result.failed_with(0x22)) << "the new disc is not spun up";
}

TEST_F(DriveFaults, DriveGoneReadsAllOnes) {
    // With this interrupt left disabled the line would not follow the attention, and its drop when
    // the drive goes would show nothing.
    b.set_enables(reg::kIrqAttention);
    faults().raise_spurious_attention(0x64);
    b.clock.advance(1 * kMillisecond);
    ASSERT_TRUE(b.irq.level());
    faults().set_drive_gone(true);
    EXPECT_FALSE(b.irq.level());
    for (Port p = 0; p < 4; ++p)
        EXPECT_EQ(b.in(p), 0xFF) << p;
    b.out(reg::kControl, reg::kReset);  // ignored
    b.clock.advance(1 * kSecond);
    faults().set_drive_gone(false);
    EXPECT_TRUE(b.irq.level()) << "back as it was, attention still pending";
    // 0x64 alone: the code outlived the absence, and the ignored reset added no 0x80.
    EXPECT_EQ(b.take_attentions(), std::vector<std::uint8_t>{0x64});
}

TEST_F(DriveFaults, DataCutShort) {
    // Blocks count from zero here: the first of the three comes whole, the second ends after 2047
    // of its 2048 bytes.
    faults().cut_block_short(1, 2047);
    b.send(op::kRead, {0x00, 0x04, 0x00, 0x00, 0x00, 0x03});
    std::vector<std::uint8_t> block(2048);
    ASSERT_TRUE(b.wait(reg::kDataReady, reg::kDataReady));
    b.control(reg::kClearData);
    b.bus.read_buffer(static_cast<Port>(b.base + reg::kData), block.data(), 2048);
    ASSERT_TRUE(b.wait(reg::kDataReady, reg::kDataReady));
    b.control(reg::kClearData);
    b.bus.read_buffer(static_cast<Port>(b.base + reg::kData), block.data(), 2047);
    // The host looks at the status before the last byte: the result has cut the block.
    std::uint8_t s = b.status();
    EXPECT_TRUE(s & reg::kResultReady);
    EXPECT_EQ(s & reg::kDataAvailable, 0);
    EXPECT_TRUE(b.read_result().failed_with(0x30));
}

TEST_F(DriveFaults, DriveThatRefusesDoubleSpeed) {
    faults().set_refuse_double_speed(true);
    EXPECT_TRUE(b.command(op::kSetParameter, {5, 0x07}).failed_with(0x2B));
    // A refused setting must change nothing: parameter 5 still reads 0x03 and the media rate stays
    // at 75 blocks a second.
    EXPECT_EQ(b.command(op::kRequestParameter, {5}).data[0], 0x03);
    EXPECT_EQ(b.drive->media_rate(), 75u);
    EXPECT_TRUE(b.command(op::kSetParameter, {5, 0x03}).ok());
    // A drive configured without double speed refuses with the same 0x2B, so the code does not
    // tell the two apart.
    DriveConfig single;
    single.supports_double_speed = false;
    DriveBench s(single);
    s.reset();
    EXPECT_TRUE(s.command(op::kSetParameter, {5, 0x07}).failed_with(0x2B));
}

}  // namespace
}  // namespace kova::devices::testing
