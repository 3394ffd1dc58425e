// Audio play control and sub-channel reporting, through the port driver, the driver and the
// drive model.
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using devices::Msf;

class AudioTest : public CommandsTest {
  protected:
    void SetUp() override { start(audio_disc()); }
    std::vector<std::uint8_t> bcd_msf(Msf m) {
        auto bcd = [](std::uint8_t v) { return std::uint8_t(((v / 10) << 4) | (v % 10)); };
        return {bcd(m.minute), bcd(m.second), bcd(m.frame)};
    }
    std::vector<std::uint8_t> play_params(Msf start, Msf end, std::uint8_t mode = 3) {
        std::vector<std::uint8_t> p = {mode};
        for (auto b : bcd_msf(start))
            p.push_back(b);
        for (auto b : bcd_msf(end))
            p.push_back(b);
        return p;
    }
    std::uint8_t audio_status_byte() {
        auto r = run(read_sub_channel(1, 16), 16);
        EXPECT_TRUE(r.ok());
        return r.data[1];
    }
};

TEST_F(AudioTest, PlayAudio10SendsBcdStartAndEnd) {
    log_->clear();
    auto r = run(play_audio10(0, 75));
    ASSERT_TRUE(r.ok());
    const SentCommand* play = log_->last(DRV_AUDIO_PLAY);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->params, (std::vector<std::uint8_t>{3, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00}));
    EXPECT_EQ(drive_info().audio_status, AUDIO_PLAYING);
}

TEST_F(AudioTest, PlayPastTheDiscStopsAtTheLastBlock) {
    auto r = run(play_audio10(2000, 0xFFFF));
    ASSERT_TRUE(r.ok());
    const SentCommand* play = log_->last(DRV_AUDIO_PLAY);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->params, play_params(devices::lba_to_msf(2000), last_block_msf(*disc_)));
}

TEST_F(AudioTest, PlayOfZeroLengthSeeksAndPauses) {
    log_->clear();
    ASSERT_TRUE(run(play_audio10(750, 0)).ok());
    EXPECT_EQ(log_->opcodes(), (std::vector<std::uint8_t>{DRV_SEEK}));
    EXPECT_EQ(log_->sent()[0].params, bcd_msf(devices::lba_to_msf(750)));
    EXPECT_EQ(drive_info().audio_status, AUDIO_PAUSED);
}

TEST_F(AudioTest, PlayFromBeyondAnyAddressIsRefusedWithoutADriveCommand) {
    log_->clear();
    auto r = run(play_audio10(100 * 60 * 75, 75));  // minute 100 has no BCD form
    EXPECT_SENSE(r, 0x05, 0x21, 0x00);              // and lies past any disc
    EXPECT_TRUE(log_->opcodes().empty());
}

TEST_F(AudioTest, PlayAudioMsfBounds) {
    const Msf last = last_block_msf(*disc_);
    Msf beyond = last;
    beyond.frame = std::uint8_t(last.frame + 1);
    struct Case {
        Msf start, end;
        bool accepted;
    } cases[] = {
        {{0, 2, 0}, last, true},       {{0, 2, 0}, beyond, false},
        {{0, 0, 0}, {0, 4, 0}, false}, {{0, 0, 1}, {0, 4, 0}, true},
        {{0, 2, 0}, {0, 0, 0}, false}, {{0, 200, 0}, {0, 4, 0}, false},  // no BCD form
    };
    for (const Case& c : cases) {
        log_->clear();
        auto r = run(play_audio_msf(c.start, c.end));
        SCOPED_TRACE(testing::Message() << int(c.start.second) << ":" << int(c.end.frame));
        if (c.accepted) {
            EXPECT_TRUE(r.ok());
            ASSERT_NE(log_->last(DRV_AUDIO_PLAY), nullptr);
            EXPECT_EQ(log_->last(DRV_AUDIO_PLAY)->params, play_params(c.start, c.end));
        } else {
            EXPECT_SENSE(r, 0x05, 0x24, 0x00);
            EXPECT_EQ(log_->last(DRV_AUDIO_PLAY), nullptr);
        }
    }
}

TEST_F(AudioTest, RefusedPlayStillStopsTheRunningOne) {
    ASSERT_TRUE(run(play_audio10(0, 750)).ok());
    log_->clear();
    auto r = run(play_audio_msf({0, 0, 0}, {0, 4, 0}));
    EXPECT_SENSE(r, 0x05, 0x24, 0x00);
    EXPECT_EQ(log_->opcodes(), (std::vector<std::uint8_t>{DRV_AUDIO_STOP}));
    EXPECT_EQ(drive_info().audio_status, AUDIO_COMPLETED);
}

TEST_F(AudioTest, PauseThenResumeReplaysTheSavedRange) {
    ASSERT_TRUE(run(play_audio10(0, 750)).ok());
    log_->clear();
    ASSERT_TRUE(run(pause_resume(false)).ok());
    EXPECT_EQ(drive_info().audio_status, AUDIO_PAUSED);
    ASSERT_TRUE(run(pause_resume(true)).ok());
    EXPECT_EQ(drive_info().audio_status, AUDIO_PLAYING);
    ASSERT_EQ(log_->opcodes(), (std::vector<std::uint8_t>{DRV_AUDIO_STOP, DRV_AUDIO_PLAY}));
    EXPECT_EQ(log_->sent()[1].params, play_params({0, 2, 0}, {0, 12, 0}, 2));
    EXPECT_TRUE(rig_->drive().playing());
}

TEST_F(AudioTest, ResumeAfterStopIsNotPlaying) {
    ASSERT_TRUE(run(play_audio10(0, 750)).ok());
    ASSERT_TRUE(run(start_stop_unit(false, false)).ok());  // stop
    log_->clear();
    auto r = run(pause_resume(true));
    EXPECT_SENSE(r, 0x05, 0x2C, 0x00);  // command sequence error: nothing to resume
    EXPECT_TRUE(log_->opcodes().empty());
}

// While the drive plays, reads, seeks and rezero are refused NOT READY (the mode commands
// are not: a player sets the volume then), and the play goes on.
TEST_F(AudioTest, WhileAudioPlaysDataAndSeekCommandsAreRefused) {
    ASSERT_TRUE(run(play_audio10(0, 1500)).ok());
    const std::vector<std::vector<std::uint8_t>> refused = {read10(0, 1),
                                                            {0x08, 0, 0, 0, 1, 0},
                                                            {0x0B, 0, 0, 0, 0, 0},
                                                            {0x2B, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                                            {0x01, 0, 0, 0, 0, 0}};
    for (const auto& cdb : refused) {
        SCOPED_TRACE(int(cdb[0]));
        EXPECT_SENSE(run(cdb, 2048), 0x02, 0x04, 0x00);
    }
    EXPECT_TRUE(run(mode_sense(0x0E, 28), 28).ok());
    EXPECT_TRUE(rig_->execute_out(mode_select(0), {}).ok());
    EXPECT_TRUE(rig_->drive().playing());
    EXPECT_EQ(drive_info().audio_status, AUDIO_PLAYING);
}

// A play the drive refused (or ended without telling) does not keep reads refused: the gate
// asks the drive before it refuses a read for a play.
TEST_F(CommandsTest, APlayTheDriveRefusedDoesNotHoldUpReads) {
    start(devices::SyntheticDiscBuilder()
              .data_track(1000, devices::TrackMode::Mode1, 3)
              .audio_track(10.0)
              .build());
    rig_->drive().faults().fail_next_commands(1, 0x10);
    EXPECT_SENSE(run(play_audio10(1000, 75)), 0x0B, 0x02, 0x00);
    EXPECT_FALSE(rig_->drive().playing());
    auto read = run(read10(16, 1), 2048);
    ASSERT_TRUE(read.ok()) << rig::describe_sense(read.sense_key(), read.asc(), read.ascq());
    EXPECT_EQ(read.data, expected_data(*disc_, 16, 1));
    EXPECT_NE(drive_info().audio_status, AUDIO_PLAYING);
}

// A play is checked against the disc in the drive also when the driver's copy of its table of
// contents is stale while the disc state calls for no bring-up: after a reset, whose recovery
// has the drive read the table again and say so, and after the drive loaded a new disc by
// itself (medium change, spin-up and lead-in read, all taken as attentions).
TEST_F(AudioTest, PlaysAreCheckedAgainstTheDiscNowInTheDrive) {
    for (bool reset_first : {true, false}) {
        SCOPED_TRACE(reset_first ? "the first request is a device reset"
                                 : "a longer disc loaded by the drive itself");
        if (reset_first) {
            rig_ = std::make_unique<rig::Rig>(one_drive(disc_));
            ASSERT_TRUE(rig_->machine().execute(srb_function(SRB_FUNCTION_RESET_DEVICE)).ok());
            rig_->machine().run_for(2 * platform::kSecond);  // the drive's lead-in read ends
        } else {
            start(devices::SyntheticDiscBuilder().audio_track(10.0).build());
            ASSERT_TRUE(run(read_capacity(), 8).ok());  // the short disc's table is loaded
            disc_ = audio_disc();
            rig_->drive().insert(disc_);
            rig_->machine().run_for(5 * platform::kSecond);
        }
        ASSERT_TRUE(ready(*rig_));
        log_ = std::make_unique<CommandLog>(*rig_);

        auto msf = run(play_audio_msf({0, 20, 0}, {0, 25, 0}));
        EXPECT_TRUE(msf.ok()) << rig::describe_sense(msf.sense_key(), msf.asc(), msf.ascq());
        ASSERT_NE(log_->last(DRV_AUDIO_PLAY), nullptr);
        EXPECT_EQ(log_->last(DRV_AUDIO_PLAY)->params, play_params({0, 20, 0}, {0, 25, 0}));
        log_->clear();
        ASSERT_TRUE(run(play_audio10(1350, 0xFFFF)).ok());  // from 00:20:00 to the disc's end
        ASSERT_NE(log_->last(DRV_AUDIO_PLAY), nullptr);
        EXPECT_EQ(log_->last(DRV_AUDIO_PLAY)->params,
                  play_params({0, 20, 0}, last_block_msf(*disc_)));
    }
}

TEST_F(AudioTest, EndOfPlayIsReportedOnceBySubChannel) {
    ASSERT_TRUE(run(play_audio10(0, 75)).ok());
    EXPECT_EQ(audio_status_byte(), 0x11);
    rig_->machine().run_for(3 * platform::kSecond);
    EXPECT_EQ(audio_status_byte(), 0x13);
    EXPECT_EQ(audio_status_byte(), 0x15);
}

TEST_F(AudioTest, EndOfPlayIsReportedOnceByRequestSense) {
    ASSERT_TRUE(run(play_audio10(0, 75)).ok());
    rig_->machine().run_for(3 * platform::kSecond);
    ASSERT_TRUE(run(test_unit_ready()).ok());  // takes the drive's end-of-play attention
    auto first = run(request_sense(18), 18);
    auto second = run(request_sense(18), 18);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.data[13], 0x13);
    EXPECT_EQ(second.data[13], 0x15);
}

TEST_F(AudioTest, PositionMovesWhilePlaying) {
    ASSERT_TRUE(run(play_audio10(0, 1500)).ok());
    auto a = run(read_sub_channel(1, 16), 16);
    rig_->machine().run_for(2 * platform::kSecond);
    auto b = run(read_sub_channel(1, 16), 16);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(b.data[1], 0x11);
    const std::int32_t moved = std::int32_t(be32(b.data, 8)) - std::int32_t(be32(a.data, 8));
    EXPECT_GT(moved, 100);  // about 150 frames in two seconds
    EXPECT_LT(moved, 200);
    EXPECT_EQ(b.data[6], 1);  // still track 1
}

TEST_F(AudioTest, PositionAtATrackStartInBothForms) {
    const std::int32_t track2 = disc_->layout().tracks[1].start;
    ASSERT_TRUE(run(play_audio10(std::uint32_t(track2), 0)).ok());  // seek, paused
    auto block = run(read_sub_channel(1, 24), 24);
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(block.data[1], 0x12);
    EXPECT_EQ(be16(block.data, 2), 12);
    EXPECT_EQ(block.data[4], 1);
    EXPECT_EQ(block.data[5], 0x10);  // ADR 1, control 0 (audio)
    EXPECT_EQ(block.data[6], 2);
    EXPECT_EQ(block.data[7], 1);
    EXPECT_EQ(be32(block.data, 8), std::uint32_t(track2));
    EXPECT_EQ(be32(block.data, 12), 0u);  // the track's first block is relative block 0

    auto msf = run(read_sub_channel(1, 16, true), 16);
    ASSERT_TRUE(msf.ok());
    const Msf at = devices::lba_to_msf(track2);
    EXPECT_EQ(std::vector<std::uint8_t>(msf.data.begin() + 8, msf.data.end()),
              (std::vector<std::uint8_t>{0, at.minute, at.second, at.frame, 0, 0, 0, 0}));
}

// Track-relative block numbers carry no two-second offset: they count from the track's
// index 1, up within the track and (as negative numbers) down through its pregap.
TEST_F(CommandsTest, RelativeBlockNumbersCountFromTheTrackStart) {
    start(devices::SyntheticDiscBuilder().audio_track(5.0).pregap(150).audio_track(5.0).build());
    const std::int32_t track2 = disc_->layout().tracks[1].start;
    struct Case {
        std::int32_t lba;
        std::uint8_t track, index;
        std::int32_t relative;
        Msf relative_msf;
    } cases[] = {
        {track2, 2, 1, 0, {0, 0, 0}},
        {track2 + 80, 2, 1, 80, {0, 1, 5}},
        {track2 - 10, 2, 0, -10, {0, 0, 10}},  // in the pregap: counting down to the start
        {0, 1, 1, 0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        ASSERT_TRUE(run(play_audio10(std::uint32_t(c.lba), 0)).ok());
        auto block = run(read_sub_channel(1, 16), 16);
        auto msf = run(read_sub_channel(1, 16, true), 16);
        ASSERT_TRUE(block.ok() && msf.ok());
        EXPECT_EQ(block.data[6], c.track);
        EXPECT_EQ(block.data[7], c.index);
        EXPECT_EQ(std::int32_t(be32(block.data, 8)), c.lba);
        EXPECT_EQ(std::int32_t(be32(block.data, 12)), c.relative);
        EXPECT_EQ(std::vector<std::uint8_t>(msf.data.begin() + 12, msf.data.end()),
                  (std::vector<std::uint8_t>{0, c.relative_msf.minute, c.relative_msf.second,
                                             c.relative_msf.frame}));
    }
}

TEST_F(AudioTest, CatalogueNumber) {
    auto r = run(read_sub_channel(2, 24), 24);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(be16(r.data, 2), 20);
    EXPECT_EQ(r.data[4], 2);
    EXPECT_EQ(r.data[8], 0x80);
    EXPECT_EQ(std::string(r.data.begin() + 9, r.data.begin() + 22), "0123456789012");
    EXPECT_EQ(r.data[22], 0x00);  // the byte after the last digit
    EXPECT_EQ(r.data[23], 0x00);  // AFRAME: not reported
}

// The drive answers with the ISRC of the track under its head. TCVal says "valid" only when
// that is the track the CDB names, an audio track with a code.
TEST_F(CommandsTest, IsrcIsValidOnlyForTheNamedAudioTrackWithACode) {
    start(devices::SyntheticDiscBuilder()
              .data_track(300, devices::TrackMode::Mode1)
              .audio_track_blocks(300)
              .audio_track_blocks(300)
              .isrc(1, "USKOV9400001")
              .isrc(2, "USKOV9400002")
              .build());
    const auto& tracks = disc_->layout().tracks;
    struct Case {
        int head;  // track under the head
        std::uint8_t named;
        const char* code;  // null: not valid
    } cases[] = {
        {2, 2, "USKOV9400002"}, {2, 3, nullptr},  // the drive answered for track 2
        {2, 0, nullptr},                          // no track named
        {3, 3, nullptr},                          // a track without a code (all zero)
        {1, 1, nullptr},                          // a data track
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.head << "/" << int(c.named));
        ASSERT_TRUE(run(play_audio10(std::uint32_t(tracks[c.head - 1].start), 0)).ok());
        auto r = run(read_sub_channel(3, 24, false, c.named), 24);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(be16(r.data, 2), 20);
        EXPECT_EQ(r.data[4], 3);
        EXPECT_EQ(r.data[6], c.head);  // the track the drive answered for
        if (c.code) {
            EXPECT_EQ(r.data[8], 0x80);
            EXPECT_EQ(std::string(r.data.begin() + 9, r.data.begin() + 21), c.code);
            EXPECT_EQ(r.data[21], 0x00);  // the byte after the last character
        } else {
            EXPECT_EQ(r.data[8], 0x00);
            EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin() + 9, r.data.end()),
                      std::vector<std::uint8_t>(15, 0));
        }
    }
}

// SCSI track numbers are binary: track 12's ISRC answer names track 12 (0x0C), not the
// BCD 0x12 a drive uses in its position report.
TEST_F(CommandsTest, IsrcOfATrackAboveNineNamesItInBinary) {
    devices::SyntheticDiscBuilder builder;
    for (int i = 0; i < 12; ++i)
        builder.audio_track_blocks(300);
    start(builder.isrc(12, "USKOV9400012").build());
    const std::int32_t track12 = disc_->layout().tracks[11].start;
    ASSERT_TRUE(run(play_audio10(std::uint32_t(track12), 0)).ok());
    auto r = run(read_sub_channel(3, 24, false, 12), 24);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data[6], 12);
    EXPECT_EQ(r.data[8], 0x80);
    EXPECT_EQ(std::string(r.data.begin() + 9, r.data.begin() + 21), "USKOV9400012");
}

TEST_F(AudioTest, LongAnswersAreCutAtAnAllocationOf16) {
    for (std::uint8_t format : {2, 3}) {
        auto r = run(read_sub_channel(format, 16, false, 1), 24);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.data[8], 0x80);
        // Bytes 16 onward are beyond the allocation: untouched.
        auto untouched = rig_->execute(read_sub_channel(format, 0), 24);
        EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin() + 16, r.data.end()),
                  std::vector<std::uint8_t>(untouched.data.begin() + 16, untouched.data.end()));
    }
}

TEST_F(AudioTest, SubChannelRefusals) {
    struct Case {
        std::vector<std::uint8_t> cdb;
        std::uint8_t key, asc;
    } cases[] = {
        {read_sub_channel(0, 16), 0x05, 0x24},  // format 0 is not served
        {read_sub_channel(4, 16), 0x05, 0x24},
    };
    for (const Case& c : cases) {
        log_->clear();
        auto r = run(c.cdb, 24);
        EXPECT_SENSE(r, c.key, c.asc, 0x00);
        EXPECT_TRUE(log_->opcodes().empty());
    }
}

// SubQ clear asks for the header alone: the audio status and a data length of 0, from the
// driver's records (the drive is not asked); an allocation of 0 stores nothing.
TEST_F(AudioTest, SubQClearAnswersTheHeaderAlone) {
    ASSERT_TRUE(run(play_audio10(750, 0)).ok());  // paused
    log_->clear();
    auto r = run(read_sub_channel(1, 16, false, 0, false), 16);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + 4),
              (std::vector<std::uint8_t>{0, 0x12, 0, 0}));
    EXPECT_EQ(r.data[4], 0);  // nothing after the header
    EXPECT_TRUE(log_->opcodes().empty());
    auto none = run(read_sub_channel(1, 0, false, 0, false), 16);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.data, std::vector<std::uint8_t>(16, 0));
}

// The drive's "disc stopped" attention (0x27) ends a play that was running or paused; after
// a plain spin-down with nothing played there is no completed play to report.
TEST_F(AudioTest, DiscStoppedCompletesOnlyAPlay) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> before;  // empty: nothing
        std::uint8_t status;
    } cases[] = {
        {"nothing played", {}, 0x15},
        {"paused", play_audio10(750, 0), 0x13},
        {"playing", play_audio10(0, 750), 0x13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.before.empty()) {
            ASSERT_TRUE(run(c.before).ok());
        }
        rig_->drive().faults().raise_spurious_attention(0x27);
        rig_->machine().run_for(10 * platform::kMillisecond);
        EXPECT_EQ(drive_info().disc_state, DISC_STOPPED);
        EXPECT_EQ(audio_status_byte(), c.status);
        EXPECT_EQ(audio_status_byte(), 0x15);                  // reported once
        ASSERT_TRUE(run(start_stop_unit(false, false)).ok());  // stop whatever still plays
    }
}

class NoCatalogueTest : public CommandsTest {};

TEST_F(NoCatalogueTest, CatalogueNumberNotValid) {
    start(devices::SyntheticDiscBuilder().audio_track(5.0).build());
    auto answer = run(read_sub_channel(2, 24), 24);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(be16(answer.data, 2), 20);
    EXPECT_EQ(answer.data[8], 0x00);
    EXPECT_EQ(std::vector<std::uint8_t>(answer.data.begin() + 9, answer.data.end()),
              std::vector<std::uint8_t>(15, 0));
}

}  // namespace
}  // namespace kova::test
