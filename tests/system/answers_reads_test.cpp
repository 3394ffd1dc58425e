// Answers a class driver can trust, for the commands that read or describe blocks: a read that
// runs past the last block (issue 23, item 1), READ CAPACITY's address without PMI (item 12),
// READ HEADER in an audio track's pregap (item 13) and TEST UNIT READY after the drive said the
// disc was lost during a read (item 15). Every request goes through the rig as a class driver
// sends it.
#include "tests/support/discs.h"
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;

bool sent(const CommandLog& log, std::uint8_t opcode) {
    return log.last(opcode) != nullptr;
}

// One data track of 1000 blocks: the last block is 999.
class ReadsTest : public CommandsTest {
  protected:
    void SetUp() override { start(data_disc(1000, 4)); }
};

// Every block of a read must be on the disc: one that runs past the last block is refused as
// out of range before anything is sent, as one that starts past it is; one that ends on the
// last block reads.
TEST_F(ReadsTest, AReadThatRunsPastTheLastBlockIsOutOfRange) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> cdb;
        std::uint32_t blocks;
        bool good;
    } cases[] = {
        {"READ(10) of the last block", read10(999, 1), 1, true},
        {"READ(10) ending on the last block", read10(990, 10), 10, true},
        {"READ(10) one past the last block", read10(999, 2), 2, false},
        {"READ(10) far past the last block", read10(990, 64), 64, false},
        {"READ(10) of the whole disc and one more", read10(0, 1001), 1001, false},
        {"READ(10) starting past the last block", read10(1000, 1), 1, false},
        {"READ(6) of the last block", cdb::read6(999, 1), 1, true},
        {"READ(6) one past the last block", cdb::read6(999, 2), 2, false},
        {"READ(6) of 256 blocks ending on the last", cdb::read6(744, 0), 256, true},
        {"READ(6) of 256 blocks past the last", cdb::read6(745, 0), 256, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        auto r = run(c.cdb, c.blocks * 2048);
        if (c.good) {
            ASSERT_TRUE(r.ok());
            const std::uint32_t lba = c.cdb[0] == 0x08 ? be16(c.cdb, 2) : be32(c.cdb, 2);
            EXPECT_EQ(r.data, expected_data(*disc_, std::int32_t(lba), c.blocks));
            continue;
        }
        EXPECT_SENSE(r, 0x05, 0x21, 0x00);
        EXPECT_FALSE(sent(*log_, DRV_READ)) << "nothing reaches the drive";
        EXPECT_LT(r.completed_at - r.submitted_at, 10 * platform::kMillisecond);
    }
}

// Without PMI the address field must be 0 (SCSI-2); with it, the answer is the last block.
// Relative addressing needs a linked command, which the unit does not take.
TEST_F(ReadsTest, ReadCapacityAddressWithoutPmiIsAnInvalidField) {
    struct Case {
        const char* what;
        std::uint8_t byte1;
        std::uint32_t lba;
        std::uint8_t byte8;
        bool good;
    } cases[] = {
        {"PMI 0, address 0", 0, 0, 0, true},
        {"PMI 0, address 5", 0, 5, 0, false},
        {"PMI 0, address 0x80000000", 0, 0x80000000u, 0, false},
        {"PMI 1, address 5", 0, 5, 1, true},
        {"PMI 1, address 0", 0, 0, 1, true},
        {"RelAdr", 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> cdb = read_capacity();
        cdb[1] = c.byte1;
        cdb[2] = std::uint8_t(c.lba >> 24);
        cdb[3] = std::uint8_t(c.lba >> 16);
        cdb[4] = std::uint8_t(c.lba >> 8);
        cdb[5] = std::uint8_t(c.lba);
        cdb[8] = c.byte8;
        auto r = run(cdb, 8);
        if (c.good) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(be32(r.data, 0), 999u);
            EXPECT_EQ(be32(r.data, 4), 2048u);
        } else {
            EXPECT_SENSE(r, 0x05, 0x24, 0x00);
        }
    }
}

// The drive said the disc was lost during a read (error 0x2D) and then answers normally: the
// disc is still in. TEST UNIT READY asks the drive, as it does after a medium change, and
// reports the unit ready, without a read having to come first.
TEST_F(ReadsTest, TestUnitReadyAfterTheDiscWasLostInAReadAsksTheDrive) {
    rig_->drive().faults().fail_opcode(DRV_READ, 0x2D, 1);
    EXPECT_SENSE(run(read10(16, 1), 2048), 0x02, 0x04, 0x00);
    EXPECT_EQ(drive_info().disc_state, DISC_UNKNOWN);
    EXPECT_EQ(drive_info().attention_state, ATTN_STATE_NOT_READY);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(run(test_unit_ready()).ok());
    }
    auto read = run(read10(16, 1), 2048);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.data, expected_data(*disc_, 16, 1));
}

// The same state with the disc really gone: TEST UNIT READY asks and says medium not present.
TEST_F(ReadsTest, TestUnitReadyAfterTheDiscWasLostAndIsGoneSaysNoMedium) {
    rig_->drive().faults().fail_opcode(DRV_READ, 0x2D, 1);
    EXPECT_SENSE(run(read10(16, 1), 2048), 0x02, 0x04, 0x00);
    rig_->drive().remove();
    rig_->machine().run_for(platform::kSecond);
    EXPECT_SENSE(run(test_unit_ready()), 0x02, 0x3A, 0x00);
}

// A medium change the drive reports while TEST UNIT READY brings the disc up again is that
// command's to report: the unit is ready with a disc the host has not been told of.
TEST_F(ReadsTest, TestUnitReadyReportsAMediumChangeMetDuringItsBringUp) {
    rig_->drive().faults().fail_opcode(DRV_READ, 0x2D, 1);
    EXPECT_SENSE(run(read10(16, 1), 2048), 0x02, 0x04, 0x00);
    rig_->drive().faults().raise_spurious_attention(0x80, platform::kMillisecond);
    EXPECT_SENSE(run(test_unit_ready()), 0x06, 0x28, 0x00);
    EXPECT_TRUE(run(test_unit_ready()).ok());
    auto read = run(read10(16, 1), 2048);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.data, expected_data(*disc_, 16, 1));
}

// READ TOC hands over the answer's first N bytes wherever N cuts, inside a descriptor too
// (it stored only the descriptors that fit whole), for both forms and both address forms.
TEST_F(CommandsTest, ReadTocIsCutAtAnyAllocationLength) {
    start(SyntheticDiscBuilder()
              .data_track(1000, devices::TrackMode::Mode1, 3)
              .audio_track_blocks(300)
              .audio_track_blocks(300)
              .build());
    for (bool msf : {false, true}) {
        for (std::uint8_t form : {0, 1}) {
            for (std::uint8_t first : {0, 2}) {
                const auto whole = run(read_toc(msf, first, 804, form), 804);
                ASSERT_TRUE(whole.ok());
                const std::size_t size = std::size_t(be16(whole.data, 0)) + 2;
                for (std::size_t n = 0; n <= size + 2; ++n) {
                    SCOPED_TRACE(testing::Message()
                                 << (msf ? "MSF" : "LBA") << " form " << int(form) << " from track "
                                 << int(first) << " allocation " << n);
                    const auto r = run(read_toc(msf, first, std::uint16_t(n), form), 804);
                    ASSERT_TRUE(r.ok());
                    const std::size_t stored = std::min(n, size);
                    EXPECT_EQ(
                        std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + stored),
                        std::vector<std::uint8_t>(whole.data.begin(), whole.data.begin() + stored));
                    for (std::size_t i = stored; i < r.data.size(); ++i)
                        ASSERT_EQ(r.data[i], 0) << i;
                }
            }
        }
    }
}

// A data track, then an audio track whose pregap (index 0) is three seconds, longer than the
// two seconds every such pregap has at least: READ HEADER answers a pregap block as the audio
// block it is (data mode 0), as READ(10) (illegal mode for this track) and the sub-channel
// (the audio track, index 0) see it.
TEST_F(CommandsTest, ReadHeaderInAnAudioPregapAnswersAudio) {
    start(SyntheticDiscBuilder()
              .data_track(3000, devices::TrackMode::Mode1)
              .pregap(225)
              .audio_track_blocks(600)
              .build());
    const devices::Track& audio = disc_->layout().tracks[1];
    ASSERT_EQ(audio.pregap, 225);
    const std::uint32_t start_of_audio = std::uint32_t(audio.start);
    const std::uint32_t start_of_pregap = start_of_audio - 225;
    struct Case {
        const char* what;
        std::uint32_t lba;
        std::uint8_t mode;
    } cases[] = {
        {"the first data block", 0, 1},
        {"the last data block", start_of_pregap - 1, 1},
        {"the pregap's first block", start_of_pregap, 0},
        {"a pregap block beyond two seconds before the track", start_of_audio - 200, 0},
        {"the pregap's last block", start_of_audio - 1, 0},
        {"the audio track's first block", start_of_audio, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run(cdb::read_header(false, c.lba, 8), 8);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.data[0], c.mode);
        EXPECT_EQ(be32(r.data, 4), c.lba);
        // What a read of the block says agrees.
        auto read = run(read10(c.lba, 1), 2048);
        if (c.mode == 0) {
            EXPECT_SENSE(read, 0x05, 0x64, 0x00);
        } else {
            EXPECT_TRUE(read.ok());
        }
    }
    // While a play runs the head is not moved to ask: the pregap is taken to be the two
    // seconds every audio track after a data track has at least, and the play goes on.
    ASSERT_TRUE(run(play_audio10(start_of_audio, 300)).ok());
    log_->clear();
    auto r = run(cdb::read_header(false, start_of_audio - 10, 8), 8);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data[0], 0);
    EXPECT_FALSE(sent(*log_, DRV_SEEK));
    EXPECT_TRUE(rig_->drive().playing());
}

}  // namespace
}  // namespace kova::test
