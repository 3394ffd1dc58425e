// READ TOC in its track and session forms, block and MSF addresses, through the port driver,
// the driver and the drive model.
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;
using devices::TrackMode;

class TocTest : public CommandsTest {
  protected:
    // Tracks 1 (data) to 3 (audio).
    void three_tracks() {
        start(SyntheticDiscBuilder()
                  .data_track(2000, TrackMode::Mode1)
                  .audio_track_blocks(900)
                  .audio_track_blocks(900)
                  .build());
    }
    const devices::Track& track(int n) { return *disc_->layout().track(n); }
};

TEST_F(TocTest, BlockFormFromTheFirstTrack) {
    three_tracks();
    auto r = run(read_toc(false, 0, 804), 804);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(be16(r.data, 0), 34);
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 3);
    for (int n = 1; n <= 3; ++n) {
        const std::size_t d = 4 + 8 * (n - 1);
        SCOPED_TRACE(n);
        EXPECT_EQ(r.data[d + 1], n == 1 ? 0x14 : 0x10);  // ADR 1; control 4 for data
        EXPECT_EQ(r.data[d + 2], n);
        EXPECT_EQ(be32(r.data, d + 4), std::uint32_t(track(n).start));
    }
    EXPECT_EQ(be32(r.data, 4 + 4), 0u);  // track 1 at 00:02:00
    const std::size_t leadout = 4 + 24;
    EXPECT_EQ(r.data[leadout + 2], 0xA2);  // the drive's own lead-out point byte
    EXPECT_EQ(be32(r.data, leadout + 4), std::uint32_t(disc_->layout().leadout()));
}

TEST_F(TocTest, StartingTrack) {
    three_tracks();
    auto two = run(read_toc(false, 2, 804), 804);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(be16(two.data, 0), 26);
    EXPECT_EQ(two.data[4 + 2], 2);
    EXPECT_EQ(two.data[12 + 2], 3);
    for (std::uint8_t bad : {4, 0xAA})
        EXPECT_SENSE(run(read_toc(false, bad, 804), 804), 5, 0x24, 0);
    EXPECT_SENSE(run(read_toc(false, 0, 804, 2), 804), 5, 0x24, 0);  // no such form
}

TEST_F(TocTest, MsfForm) {
    three_tracks();
    auto r = run(read_toc(true, 0, 804), 804);
    ASSERT_TRUE(r.ok());
    for (int n = 1; n <= 3; ++n) {
        const auto msf = devices::lba_to_msf(track(n).start);
        const std::size_t d = 4 + 8 * (n - 1) + 4;
        EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin() + d, r.data.begin() + d + 4),
                  (std::vector<std::uint8_t>{0, msf.minute, msf.second, msf.frame}));
    }
    const auto out = devices::lba_to_msf(disc_->layout().leadout());
    EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin() + 32, r.data.begin() + 36),
              (std::vector<std::uint8_t>{0, out.minute, out.second, out.frame}));
}

TEST_F(TocTest, SmallAllocationsAndBuffers) {
    start(SyntheticDiscBuilder().data_track(1000).build());
    auto twelve = run(read_toc(false, 0, 12), 12);
    ASSERT_TRUE(twelve.ok());
    EXPECT_EQ(be16(twelve.data, 0), 10);
    auto four = run(read_toc(false, 0, 4), 4);
    ASSERT_TRUE(four.ok());
    EXPECT_EQ(be16(four.data, 0), 2);
    // Below the header, and a buffer smaller than the allocation: only what fits is stored
    // (the port driver's guard zone catches anything beyond the buffer).
    auto two = run(read_toc(false, 0, 2), 2);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(be16(two.data, 0), 2);
    auto small_buffer = run(read_toc(false, 0, 804), 12);
    ASSERT_TRUE(small_buffer.ok());
    EXPECT_EQ(be16(small_buffer.data, 0), 10);
    EXPECT_TRUE(run(read_toc(false, 0, 804, 1), 6).ok());  // session form, 6-byte buffer
}

TEST_F(TocTest, SessionFormOnASingleSessionDisc) {
    start(SyntheticDiscBuilder().data_track(1000).build());
    auto r = run(read_toc(false, 0, 12, 1), 12);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + 12),
              (std::vector<std::uint8_t>{0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}));
}

TEST_F(TocTest, SessionFormOnATwoSessionDisc) {
    start(SyntheticDiscBuilder()
              .data_track(1000, TrackMode::Mode2Form1)
              .new_session()
              .data_track(500, TrackMode::Mode2Form1)
              .build());
    auto r = run(read_toc(false, 0, 12, 1), 12);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data[3], 2);
    EXPECT_EQ(r.data[6], 2);
    EXPECT_EQ(be32(r.data, 8), std::uint32_t(disc_->layout().track(2)->start));
    auto msf = run(read_toc(true, 0, 12, 1), 12);
    ASSERT_TRUE(msf.ok());
    const auto at = devices::lba_to_msf(disc_->layout().track(2)->start);
    EXPECT_EQ(std::vector<std::uint8_t>(msf.data.begin() + 8, msf.data.end()),
              (std::vector<std::uint8_t>{0, at.minute, at.second, at.frame}));
}

TEST_F(TocTest, CorruptCachedTables) {
    three_tracks();
    ASSERT_TRUE(run(read_toc(false, 0, 804), 804).ok());  // loads the table
    UCHAR* toc = drive_info().toc_buffer;
    const UCHAR last = toc[10];
    toc[10] = 0x50;  // a last track no entry carries: the walk must stop at the table's end
    EXPECT_SENSE(run(read_toc(false, 0, 804), 804), 5, 0x24, 0);
    toc[10] = last;
    PUCHAR first = start_of_toc_entries(adapter_of(*rig_), unit_of(*rig_));
    ASSERT_NE(first, nullptr);
    first[5 + 3] = 0x60;  // track 2 at second 60: no block number
    EXPECT_SENSE(run(read_toc(false, 0, 804), 804), 2, 0x04, 0);
    EXPECT_TRUE(run(read_toc(true, 0, 804), 804).ok());  // the MSF form needs none
}

}  // namespace
}  // namespace kova::test
