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
    EXPECT_EQ(r.data[leadout + 1], 0x10);  // ADR 1, control of the last track
    EXPECT_EQ(r.data[leadout + 2], 0xAA);  // the lead-out's track number, not the drive's 0xA2
    EXPECT_EQ(be32(r.data, leadout + 4), std::uint32_t(disc_->layout().leadout()));
}

TEST_F(TocTest, StartingTrack) {
    three_tracks();
    auto two = run(read_toc(false, 2, 804), 804);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(be16(two.data, 0), 26);
    EXPECT_EQ(two.data[4 + 2], 2);
    EXPECT_EQ(two.data[12 + 2], 3);
    for (std::uint8_t bad : {4, 0x63, 0xA9, 0xAB})
        EXPECT_SENSE(run(read_toc(false, bad, 804), 804), 5, 0x24, 0);
    // Starting track 0xAA: the lead-out descriptor alone.
    auto leadout = run(read_toc(false, 0xAA, 804), 804);
    ASSERT_TRUE(leadout.ok());
    EXPECT_EQ(be16(leadout.data, 0), 10);
    EXPECT_EQ(leadout.data[2], 1);
    EXPECT_EQ(leadout.data[3], 3);
    EXPECT_EQ(leadout.data[4 + 2], 0xAA);
    EXPECT_EQ(be32(leadout.data, 4 + 4), std::uint32_t(disc_->layout().leadout()));
    EXPECT_EQ(leadout.data[12], 0);  // nothing after it
}

// The forms the driver does not serve, asked for by the control byte's format bits or by
// MMC's format field (byte 2), are refused rather than answered with the track form; MMC's
// format 1 is the session form.
TEST_F(TocTest, FormsAskedForEitherWay) {
    three_tracks();
    for (std::uint8_t control_form : {2, 3})
        EXPECT_SENSE(run(read_toc(false, 0, 804, control_form), 804), 5, 0x24, 0);
    for (std::uint8_t format : {2, 3, 4, 5, 0x0F}) {
        SCOPED_TRACE(int(format));
        auto cdb = read_toc(false, 0, 804);
        cdb[2] = format;
        EXPECT_SENSE(run(cdb, 804), 5, 0x24, 0);
    }
    auto cdb = read_toc(false, 0, 12);
    cdb[2] = 1;
    auto sessions = run(cdb, 12);
    ASSERT_TRUE(sessions.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(sessions.data.begin(), sessions.data.begin() + 12),
              (std::vector<std::uint8_t>{0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}));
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

// The answer's first bytes within the allocation and the buffer are stored, and the TOC data
// length always counts the whole answer (here a track and the lead-out: 18 bytes after it).
TEST_F(TocTest, SmallAllocationsAndBuffers) {
    start(SyntheticDiscBuilder().data_track(1000).build());
    struct Case {
        std::uint16_t allocation;
        std::uint32_t buffer;
        std::size_t stored;
    } cases[] = {{804, 804, 20}, {20, 20, 20}, {19, 19, 19}, {12, 12, 12},
                 {4, 4, 4},      {2, 2, 2},    {804, 12, 12}};  // cut where the limit is
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.allocation << "/" << c.buffer);
        // The port driver's guard zone catches anything stored beyond the buffer.
        auto r = run(read_toc(false, 0, c.allocation), c.buffer);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(be16(r.data, 0), 18);
        if (c.stored >= 12) {
            EXPECT_EQ(r.data[4 + 2], 1);
        }
        for (std::size_t i = c.stored; i < c.buffer; ++i)
            ASSERT_EQ(r.data[i], 0) << i;
    }
    EXPECT_TRUE(run(read_toc(false, 0, 804, 1), 6).ok());  // session form, 6-byte buffer
}

TEST_F(TocTest, SessionFormOnASingleSessionDisc) {
    start(SyntheticDiscBuilder().data_track(1000).build());
    auto r = run(read_toc(false, 0, 12, 1), 12);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + 12),
              (std::vector<std::uint8_t>{0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}));
}

// A CD-ROM XA disc carries the multi-session disc type even with one session: its last
// session is its first, starting at track 1.
TEST_F(TocTest, SessionFormOnAnXaDiscOfOneSession) {
    start(SyntheticDiscBuilder().data_track(1000, TrackMode::Mode2Form1).build());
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
    // The track form lists the whole disc: both sessions' tracks and the disc's lead-out.
    auto tracks = run(read_toc(false, 0, 804), 804);
    ASSERT_TRUE(tracks.ok());
    EXPECT_EQ(be16(tracks.data, 0), 26);
    EXPECT_EQ(tracks.data[2], 1);
    EXPECT_EQ(tracks.data[3], 2);
    EXPECT_EQ(tracks.data[4 + 2], 1);
    EXPECT_EQ(be32(tracks.data, 4 + 4), 0u);
    EXPECT_EQ(tracks.data[12 + 2], 2);
    EXPECT_EQ(be32(tracks.data, 12 + 4), std::uint32_t(disc_->layout().track(2)->start));
    EXPECT_EQ(tracks.data[20 + 2], 0xAA);
    EXPECT_EQ(be32(tracks.data, 20 + 4), std::uint32_t(disc_->layout().leadout()));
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
