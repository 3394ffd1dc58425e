// TEST UNIT READY, INQUIRY, READ CAPACITY, START STOP UNIT with the eject chain and PREVENT
// ALLOW MEDIUM REMOVAL, through the port driver, the driver and the drive model.
#include "tests/support/discs.h"
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

class UnitTest : public CommandsTest {};

TEST_F(UnitTest, TestUnitReadyOnAnEmptyDriveSaysNoMediumWithoutAskingTheDrive) {
    start(nullptr);
    log_->clear();
    auto r = run(test_unit_ready());
    EXPECT_SENSE(r, 0x02, 0x3A, 0x00);
    EXPECT_TRUE(log_->opcodes().empty());
}

TEST_F(UnitTest, TestUnitReadyWithADisc) {
    start(data_disc(3000, 5));
    EXPECT_TRUE(run(test_unit_ready()).ok());
}

TEST_F(UnitTest, InquiryAllocations) {
    start(data_disc(3000, 5));
    // Every allocation length is good, cut at the caller's buffer; byte 4 counts the 31 bytes
    // of standard data after it, whatever the allocation.
    struct Case {
        std::uint8_t allocation;
        std::uint32_t buffer;
    } cases[] = {{36, 36}, {8, 36}, {96, 96}, {7, 36}, {40, 36}, {5, 36}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.allocation));
        auto r = run(inquiry(c.allocation), c.buffer);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.data[0], 0x05);
        EXPECT_EQ(r.data[1], 0x80);
        EXPECT_EQ(r.data[4], 31);
        if (std::min<std::uint32_t>(c.allocation, c.buffer) >= 36) {
            EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 12), "KOVA");
            EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 29), "CD-ROM CDR-2X");
            EXPECT_EQ(std::string(r.data.begin() + 32, r.data.begin() + 36), "1.02");
        }
        for (std::size_t i = std::min<std::uint32_t>(c.allocation, c.buffer); i < c.buffer; ++i)
            EXPECT_EQ(r.data[i], 0) << i;  // left as the caller had them
        for (std::size_t i = 36; i < c.allocation && i < c.buffer; ++i)
            EXPECT_EQ(r.data[i], 0) << i;
    }
    EXPECT_TRUE(run(inquiry(36), 0).ok());  // no buffer: nothing to store
}

// Of the vital product data only the list of supported pages is kept, and it names itself
// alone; any other page, or a page code without EVPD, is refused rather than answered with
// the standard data.
TEST_F(UnitTest, InquiryForVitalProductData) {
    start(data_disc(3000, 5));
    struct Case {
        std::uint8_t allocation;
        std::uint32_t buffer;
        std::vector<std::uint8_t> answer;
    } lists[] = {{255, 16, {0x05, 0x00, 0x00, 0x01, 0x00}},
                 {4, 16, {0x05, 0x00, 0x00, 0x01}},
                 {255, 3, {0x05, 0x00, 0x00}}};
    for (const Case& c : lists) {
        auto cdb = inquiry(c.allocation);
        cdb[1] = 0x01;
        auto r = run(cdb, c.buffer);
        ASSERT_TRUE(r.ok());
        std::vector<std::uint8_t> expected = c.answer;
        expected.resize(c.buffer, 0);
        EXPECT_EQ(r.data, expected);
    }
    for (auto [byte1, page] : {std::pair{0x01, 0x80}, {0x01, 0x83}, {0x00, 0x80}, {0x00, 0x83}}) {
        SCOPED_TRACE(testing::Message() << byte1 << "/" << page);
        auto cdb = inquiry(36);
        cdb[1] = std::uint8_t(byte1);
        cdb[2] = std::uint8_t(page);
        auto r = run(cdb, 36);
        EXPECT_SENSE(r, 0x05, 0x24, 0x00);
        EXPECT_EQ(r.data, std::vector<std::uint8_t>(36, 0));
    }
}

TEST_F(UnitTest, ReadCapacityInEachBlockSize) {
    start(data_disc(3000, 5));
    const std::uint32_t last = std::uint32_t(disc_->layout().leadout() - 1);
    for (std::uint32_t size : {2352u, 2340u, 2048u}) {
        ASSERT_TRUE(select(mode_select_list(size)).ok());
        auto r = run(read_capacity(), 8);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(be32(r.data, 0), last);
        EXPECT_EQ(be32(r.data, 4), size);
    }
    // A buffer shorter than the answer gets what fits (the port driver checks the guard).
    auto r = run(read_capacity(), 4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(be32(r.data, 0), last);
}

TEST_F(UnitTest, StopDuringAudioOnlyStopsTheAudio) {
    start(devices::SyntheticDiscBuilder().audio_track(20.0).build());
    ASSERT_TRUE(run(play_audio10(0, 750)).ok());
    log_->clear();
    ASSERT_TRUE(run(start_stop_unit(false, false)).ok());
    EXPECT_EQ(log_->opcodes(), (std::vector<std::uint8_t>{DRV_AUDIO_STOP}));
    EXPECT_FALSE(rig_->drive().playing());
    EXPECT_TRUE(rig_->drive().spinning());
    EXPECT_EQ(drive_info().audio_status, AUDIO_COMPLETED);
}

TEST_F(UnitTest, StopThenStart) {
    start(data_disc(3000, 5));
    ASSERT_TRUE(run(start_stop_unit(false, false)).ok());
    EXPECT_EQ(drive_info().disc_state, DISC_STOPPED);
    EXPECT_FALSE(rig_->drive().spinning());
    rig_->machine().run_for(platform::kSecond);          // the spindle winds down
    ASSERT_TRUE(run(start_stop_unit(true, true)).ok());  // start with LoEj: a plain start
    EXPECT_GE(drive_info().disc_state, DISC_TOC_READY);
    EXPECT_TRUE(rig_->drive().spinning());
}

TEST_F(UnitTest, EjectDuringAudio) {
    start(devices::SyntheticDiscBuilder().audio_track(20.0).build());
    ASSERT_TRUE(run(play_audio10(0, 750)).ok());
    log_->clear();
    ASSERT_TRUE(run(start_stop_unit(false, true)).ok());
    EXPECT_EQ(log_->opcodes(),
              (std::vector<std::uint8_t>{DRV_AUDIO_STOP, DRV_SPIN_DOWN, DRV_EJECT}));
    EXPECT_EQ(drive_info().disc_state, DISC_UNKNOWN);
    EXPECT_EQ(drive_info().toc_valid, 0u);
    rig_->machine().run_for(2 * platform::kSecond);
    // The eject was asked for: no unit attention afterwards.
    auto r = run(test_unit_ready());
    EXPECT_NE(r.sense_key(), 0x06);
    EXPECT_FALSE(rig_->drive().has_disc());
}

TEST_F(UnitTest, PreventMakesTheEjectFailAndAllowLetsItThrough) {
    start(data_disc(3000, 5));
    ASSERT_TRUE(run(prevent_allow(0x02)).ok());  // any non-zero value locks
    EXPECT_EQ(drive_info().drive_flags & DRIVE_FLAG_REMOVAL_ALLOWED, 0);
    EXPECT_TRUE(rig_->drive().locked());
    auto r = run(start_stop_unit(false, true));
    EXPECT_SENSE(r, 0x05, 0x53, 0x02);  // medium removal prevented
    EXPECT_TRUE(rig_->drive().has_disc());
    EXPECT_TRUE(rig_->drive().spinning());

    ASSERT_TRUE(run(prevent_allow(0x00)).ok());
    EXPECT_FALSE(rig_->drive().locked());
    ASSERT_TRUE(run(start_stop_unit(false, false)).ok());
    ASSERT_TRUE(run(start_stop_unit(false, true)).ok());
    rig_->machine().run_for(2 * platform::kSecond);
    EXPECT_FALSE(rig_->drive().has_disc());
}

// READ HEADER answers the data mode of the block's track and the block's address, in the
// form the MSF bit asks for, from the table of contents.
TEST_F(UnitTest, ReadHeaderDescribesTheBlock) {
    start(devices::SyntheticDiscBuilder()
              .data_track(3000, devices::TrackMode::Mode1)
              .audio_track_blocks(600)
              .build());
    ASSERT_EQ(disc_->layout().tracks[1].start, 3000);
    const std::uint32_t last = std::uint32_t(disc_->layout().leadout() - 1);
    ASSERT_EQ(last, 3599u);
    struct Case {
        std::uint32_t lba;
        bool msf;
        std::vector<std::uint8_t> answer;
    } cases[] = {
        {0, false, {1, 0, 0, 0, 0, 0, 0, 0}},
        {0, true, {1, 0, 0, 0, 0, 0, 2, 0}},  // 00:02:00
        {2999, false, {1, 0, 0, 0, 0, 0, 0x0B, 0xB7}},
        {2999, true, {1, 0, 0, 0, 0, 0, 41, 74}},  // 00:41:74
        {3000, false, {0, 0, 0, 0, 0, 0, 0x0B, 0xB8}},
        {last, true, {0, 0, 0, 0, 0, 0, 49, 74}},  // 00:49:74
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lba << (c.msf ? " msf" : ""));
        auto r = run(cdb::read_header(c.msf, c.lba, 8), 8);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.data, c.answer);
    }
    // Beyond the disc: ILLEGAL REQUEST, logical block address out of range.
    for (std::uint32_t bad : {last + 1, 0xFFFFFFFFu})
        EXPECT_SENSE(run(cdb::read_header(false, bad, 8), 8), 0x05, 0x21, 0x00);
    // Nothing is stored past the allocation or the buffer (the guard zone catches that).
    auto four = run(cdb::read_header(false, 2999, 4), 8);
    ASSERT_TRUE(four.ok());
    EXPECT_EQ(four.data, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    auto small = run(cdb::read_header(false, 2999, 8), 6);
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small.data, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0}));
}

TEST_F(UnitTest, ReadHeaderOfAnXaDiscIsMode2) {
    start(devices::SyntheticDiscBuilder().data_track(1000, devices::TrackMode::Mode2Form1).build());
    auto r = run(cdb::read_header(false, 10, 8), 8);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, (std::vector<std::uint8_t>{2, 0, 0, 0, 0, 0, 0, 10}));
}

}  // namespace
}  // namespace kova::test
