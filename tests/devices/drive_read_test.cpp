// Data reads through the data port: block formats, media rate at each speed, the read-ahead
// buffer, and the errors a real drive gives for blocks it cannot deliver.
#include <gtest/gtest.h>

#include "devices/synthetic_disc.h"
#include "tests/devices/drive_bench.h"

namespace kova::devices::testing {
namespace {

// Loads a disc with 2000 Mode 1 blocks followed by 600 audio blocks, so that a read can run across
// the border between them. Expected data is cut from the disc's own frames through frame(),
// independent of what the drive returned.
class DriveRead : public ::testing::Test {
  protected:
    void SetUp() override {
        disc_ = SyntheticDiscBuilder()
                    .data_track(2000, TrackMode::Mode1, 7)
                    .audio_track_blocks(600)
                    .build();
        bench_.load(disc_);
    }
    std::vector<std::uint8_t> frame(std::int32_t lba) {
        std::vector<std::uint8_t> f(kFrameSize);
        // ASSERT macros cannot be used in a function that returns a value, so a failure here is
        // recorded and the test goes on to its comparison.
        EXPECT_TRUE(disc_->read_frame(lba, f.data()));
        return f;
    }
    DiscPtr disc_;
    DriveBench bench_;
};

TEST_F(DriveRead, EachBlockFormatAtTheMediaRateOfTheSpeedInForce) {
    struct Case {
        const char* what;
        std::uint8_t read_mode;
        std::uint8_t drive_flags;
        std::size_t size;
        unsigned rate;
    };
    // Parameter 0 picks the block size, 0x0C for 2048 bytes and 0x04 for 2340. Parameter 5 picks
    // the speed, 0x03 for 75 blocks a second and 0x07 for 150.
    const Case cases[] = {
        {"2048 single", 0x0C, 0x03, 2048, 75},
        {"2048 double", 0x0C, 0x07, 2048, 150},
        {"2340 single", 0x04, 0x03, 2340, 75},
        {"2340 double", 0x04, 0x07, 2340, 150},
    };
    std::int32_t lba = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench_.set_parameter(0, {c.read_mode});
        bench_.set_parameter(5, {c.drive_flags});
        EXPECT_EQ(bench_.mech().data[0] & 0x40, c.rate == 150 ? 0x40 : 0);
        const std::uint32_t n = 20;
        auto r = bench_.read(lba, n, c.size);
        ASSERT_TRUE(r.result.ok()) << int(r.result.code);
        ASSERT_EQ(r.blocks.size(), n);
        for (std::uint32_t i = 0; i < n; ++i) {
            auto f = frame(lba + static_cast<std::int32_t>(i));
            // A frame opens with 12 sync bytes and a 4-byte header. User data therefore starts at
            // byte 16, while a 2340-byte block is the frame from byte 12 to its end.
            std::vector<std::uint8_t> want =
                c.size == 2048 ? std::vector<std::uint8_t>(f.begin() + 16, f.begin() + 16 + 2048)
                               : std::vector<std::uint8_t>(f.begin() + 12, f.end());
            ASSERT_EQ(r.blocks[i], want) << "block " << i;
        }
        // Blocks after the first follow at the media rate.
        Nanos span = r.block_times.back() - r.block_times.front();
        // Twenty blocks have 19 gaps: 19/75 s is about 253 ms, 19/150 s about 127 ms. Counting
        // from the first block keeps the seek out of the measurement.
        Nanos expected = (n - 1) * kSecond / c.rate;
        EXPECT_NEAR(double(span), double(expected), double(kMillisecond)) << span;
        lba += 1000;  // far away: no help from the read-ahead buffer
        // Keeps all 20 blocks inside the 2000-block data track: the starts run 100, 1100, then
        // 2100 wraps to 100, then 1100 again.
        if (lba > 1900)
            lba = 100;
    }
}

TEST_F(DriveRead, BlocksReadAheadForUserDataComeWholeInARawRead) {
    // Blocks read ahead after these four are fetched while the drive is still set to 2048-byte
    // blocks. The raw read must get their headers and trailing bytes too, so a buffer holding user
    // data alone would fail here.
    auto user = bench_.read(700, 4, 2048);
    ASSERT_TRUE(user.result.ok());
    bench_.set_parameter(0, {0x04});
    auto raw = bench_.read(700, 12, 2340);  // the first blocks from the read-ahead buffer
    ASSERT_TRUE(raw.result.ok());
    ASSERT_EQ(raw.blocks.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        auto f = frame(700 + i);
        EXPECT_EQ(raw.blocks[i], std::vector<std::uint8_t>(f.begin() + 12, f.end())) << i;
    }
}

// A 2340-byte block leaves out the sync field. Putting the fixed 12-byte pattern back in front
// must give the disc's frame byte for byte.
TEST_F(DriveRead, RawBlocksWithTheSyncFieldAreTheWholeFrame) {
    bench_.set_parameter(0, {0x04});
    auto r = bench_.read(500, 3, 2340);
    ASSERT_TRUE(r.result.ok());
    const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (int i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> whole(sync, sync + 12);
        whole.insert(whole.end(), r.blocks[i].begin(), r.blocks[i].end());
        EXPECT_EQ(whole, frame(500 + i));
    }
}

TEST_F(DriveRead, ReadAheadServesTheNextBlocksWithoutWaiting) {
    auto first = bench_.read(300, 10, 2048);
    ASSERT_TRUE(first.result.ok());
    // At 75 blocks a second, one second lets the head pass far more than the 20 blocks asked for
    // next.
    bench_.idle(1 * kSecond);
    Nanos sent = bench_.clock.now();
    auto next = bench_.read(310, 20, 2048);
    ASSERT_TRUE(next.result.ok());
    ASSERT_EQ(next.blocks.size(), 20u);
    // Timed from before the command to the last block, so a read that fell back to the media rate
    // part of the way would break the limit as well.
    EXPECT_LT(next.block_times.back() - sent, 60 * kMillisecond)
        << "20 blocks at the media rate would take 266 ms";
    auto f = frame(310);
    EXPECT_EQ(next.blocks[0], std::vector<std::uint8_t>(f.begin() + 16, f.begin() + 16 + 2048));
}

TEST_F(DriveRead, ReadAheadNeverDropsBlocksTheHostHasNotTaken) {
    // A short read whose host is slow: the head runs past the read's end and fills the
    // buffer, but the read's own blocks must still be there when the host comes for them.
    bench_.send(op::kRead, {0x00, 0x04, 0x00, 0x00, 0x00, 0x02});
    // The address 0:04:00 is 4 * 75 = 300 frames; less the 150-frame offset of MSF addresses, that
    // is LBA 150, where the loop below starts. The last three bytes ask for two blocks.
    ASSERT_TRUE(bench_.wait(reg::kDataReady, reg::kDataReady));
    bench_.clock.advance(2 * kSecond);  // 300 blocks' worth of media time
    std::vector<std::uint8_t> b(2048);
    for (std::int32_t lba = 150; lba < 152; ++lba) {
        ASSERT_TRUE(bench_.wait(reg::kDataReady | reg::kDataAvailable,
                                reg::kDataReady | reg::kDataAvailable, 1 * kSecond))
            << "block " << lba << " never presented";
        // Data-ready is cleared before the bytes are taken. Once this block is drained, a buffered
        // next block sets the flag again at once, and a clear done afterwards would wipe out that
        // new signal.
        bench_.control(reg::kClearData);
        bench_.bus.read_buffer(static_cast<Port>(bench_.base + reg::kData), b.data(), 2048);
        auto f = frame(lba);
        EXPECT_EQ(b, std::vector<std::uint8_t>(f.begin() + 16, f.begin() + 16 + 2048)) << lba;
    }
    EXPECT_TRUE(bench_.read_result().ok());
}

TEST_F(DriveRead, DataStatusBitsFollowTheBlocks) {
    bench_.send(op::kRead, {0x00, 0x04, 0x00, 0x00, 0x00, 0x02});
    ASSERT_TRUE(bench_.wait(reg::kDataReady, reg::kDataReady));
    // In these masks 0x80 is busy, 0x40 says a block is there to take, and 0x04 is the data-ready
    // flag that the host acknowledges.
    EXPECT_EQ(bench_.status() & 0xC4, 0x44) << "not busy once data flows";
    // At 75 blocks a second a block takes about 13.3 ms, so 50 ms covers more than three.
    bench_.clock.advance(50 * kMillisecond);  // the second block is in the buffer by now
    bench_.control(reg::kClearData);
    EXPECT_EQ(bench_.status() & 0x44, 0x40) << "data-ready acknowledged, block still there";
    std::vector<std::uint8_t> b(2048);
    bench_.bus.read_buffer(static_cast<Port>(bench_.base + reg::kData), b.data(), 2048);
    EXPECT_EQ(bench_.status() & 0x44, 0x44) << "the buffered block follows at once";
    bench_.control(reg::kClearData);
    bench_.bus.read_buffer(static_cast<Port>(bench_.base + reg::kData), b.data(), 2048);
    // Both bits must stay down even if the drive has read further ahead, since those blocks were
    // not asked for by this command.
    EXPECT_EQ(bench_.status() & 0x44, 0) << "nothing more for this read";
    EXPECT_TRUE(bench_.read_result().ok());
}

TEST_F(DriveRead, BlocksTheDriveCannotDeliver) {
    const std::int32_t audio_start = disc_->layout().tracks[1].start;
    const std::int32_t leadout = disc_->layout().leadout();
    struct Case {
        const char* what;
        std::int32_t lba;
        std::uint32_t count;
        std::size_t blocks;
        std::uint8_t code;
    };
    // Good blocks ahead of a bad one are still delivered: a read of five that starts three short
    // of the audio track gives 3 blocks and then 0x40. A start outside the disc's program area
    // gives 0x24 and no data.
    const Case cases[] = {
        {"audio track as data", audio_start, 2, 0, 0x40},
        {"data read running into audio", audio_start - 3, 5, 3, 0x40},
        {"start past the lead-out", leadout, 1, 0, 0x24},
        {"start in the lead-in", -10, 1, 0, 0x24},
    };
    // The failing reads follow one another with no reset between them, so each also depends on the
    // one before leaving the drive ready for a command.
    for (const Case& c : cases) {
        auto r = bench_.read(c.lba, c.count, 2048);
        EXPECT_EQ(r.blocks.size(), c.blocks) << c.what;
        EXPECT_TRUE(r.result.failed_with(c.code)) << c.what << ": " << int(r.result.code);
    }
    // A read of no blocks is a seek with a good result.
    EXPECT_TRUE(bench_.read(100, 0, 2048).result.ok());
    // A stopped disc is refused.
    ASSERT_TRUE(bench_.command(op::kSpinDown).ok());
    bench_.idle(1 * kSecond);
    // A read is held only when a spin-up is under way. Here none was asked for, so the drive
    // refuses with 0x22.
    EXPECT_TRUE(bench_.read(100, 1, 2048).result.failed_with(0x22));
}

// A disc whose source cannot supply its blocks from `from` on, as an image file cut short
// while it is served.
class ShortDisc : public Disc {
  public:
    ShortDisc(DiscPtr whole, std::int32_t from) : whole_(std::move(whole)), from_(from) {}
    // The layout is still that of the whole disc, so a missing block lies inside the track and
    // before the lead-out. That is why it ends in 0x30 and not in the 0x24 of an address past the
    // end.
    const DiscLayout& layout() const override { return whole_->layout(); }
    bool read_frame(std::int32_t lba, std::uint8_t* out) const override {
        // The limit is tested first: with from_ at 500, block 499 is passed on, while block 500
        // returns false and leaves out untouched.
        return lba < from_ && whole_->read_frame(lba, out);
    }
    std::string description() const override { return "disc cut short"; }

  private:
    // Must be kept for the life of this object, because layout() hands out a reference obtained
    // from it.
    DiscPtr whole_;
    std::int32_t from_;
};

// A block the disc cannot supply is a read error: the blocks before it go to the host, then
// the read fails with 0x30; nothing of the missing block is delivered as data.
TEST(DriveReadEnd, BlockTheDiscCannotSupplyIsAReadError) {
    constexpr std::int32_t kMissing = 500;
    DiscPtr whole = SyntheticDiscBuilder().data_track(1000, TrackMode::Mode1, 5).build();
    DriveBench b;
    b.load(std::make_shared<ShortDisc>(whole, kMissing));
    struct Case {
        const char* what;
        std::int32_t lba;
        std::uint32_t count;
        std::size_t blocks;
        bool ok;
    } cases[] = {
        {"ending just before it", kMissing - 5, 5, 5, true},
        {"running into it", kMissing - 3, 5, 3, false},
        {"starting at it", kMissing, 2, 0, false},
        {"past it", kMissing + 100, 1, 0, false},
        {"before it again, from the disc", kMissing - 40, 40, 40, true},
    };
    // The order of the cases matters. The first read takes blocks 495 to 499 and must succeed
    // although read-ahead would meet the missing block 500 next. The last takes 460 to 499 after
    // three failures, showing that an error does not stick to the drive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = b.read(c.lba, c.count, kUserSize);
        ASSERT_EQ(r.blocks.size(), c.blocks);
        EXPECT_TRUE(c.ok ? r.result.ok() : r.result.failed_with(0x30)) << int(r.result.code);
        for (std::size_t i = 0; i < r.blocks.size(); ++i) {
            std::vector<std::uint8_t> want(kUserSize);
            // Compared with the uncut disc, which can supply any block the drive might wrongly
            // deliver.
            ASSERT_TRUE(whole->read_user_data(c.lba + std::int32_t(i), want.data()));
            EXPECT_EQ(r.blocks[i], want) << "block " << i;
        }
    }
}

TEST(DriveReadEnd, ReadPastTheLastBlockDeliversUpToTheLeadOut) {
    DiscPtr disc = SyntheticDiscBuilder().data_track(400).build();
    DriveBench b;
    b.load(disc);
    // Starts on the second-last block, so two of the five blocks exist; the read then ends with
    // the same 0x24 as one that starts at the lead-out.
    auto r = b.read(disc->layout().leadout() - 2, 5, 2048);
    EXPECT_EQ(r.blocks.size(), 2u);
    EXPECT_TRUE(r.result.failed_with(0x24));
}

TEST(DriveReadEnd, ReadDuringSpinUpWaitsForTheSpindle) {
    DriveBench b;
    b.load(SyntheticDiscBuilder().data_track(400).build());
    ASSERT_TRUE(b.command(op::kSpinDown).ok());
    b.idle(1 * kSecond);
    ASSERT_TRUE(b.command(op::kSpinUp).ok());
    Nanos sent = b.clock.now();
    auto r = b.read(10, 2, 2048);
    EXPECT_TRUE(r.result.ok());
    ASSERT_EQ(r.blocks.size(), 2u);
    // The clock was read only after the spin-up command had been answered, when the spindle was
    // already on its way; the 10 ms allows for that part of the spin-up time.
    EXPECT_GE(r.block_times[0] - sent, DriveConfig{}.spin_up_time - 10 * kMillisecond);
}

}  // namespace
}  // namespace kova::devices::testing
