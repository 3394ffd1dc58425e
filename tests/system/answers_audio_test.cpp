// Answers a class driver can trust, for CD audio: plays the drive refuses or the driver knows
// to be wrong (issue 23, item 3), end-of-play attentions with nothing playing (item 3),
// PAUSE/RESUME with nothing to pause (item 8), STOP PLAY/SCAN and READ SUB-CHANNEL at any
// allocation length (the "also look at" list). Every request goes through the rig as a class
// driver sends it.
#include <functional>

#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using devices::Msf;
using devices::SyntheticDiscBuilder;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPlaying = 0x11, kPaused = 0x12, kCompleted = 0x13, kNoStatus = 0x15;

Bytes stop_play_scan() {
    return {0x4E, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// A data track of 1000 blocks, then two audio tracks of 10 s.
class AudioAnswers : public CommandsTest {
  protected:
    void SetUp() override {
        start(SyntheticDiscBuilder()
                  .data_track(1000, devices::TrackMode::Mode1, 3)
                  .audio_track(10.0, {440, 660})
                  .audio_track(10.0, {550, 770})
                  .build());
    }
    std::uint32_t track(int n) const { return std::uint32_t(disc_->layout().track(n)->start); }
    std::uint32_t last() const { return std::uint32_t(disc_->layout().leadout() - 1); }
    // The audio status as READ SUB-CHANNEL reports it.
    std::uint8_t sub_channel_status() {
        auto r = run(read_sub_channel(1, 16), 16);
        EXPECT_TRUE(r.ok());
        return r.data.at(1);
    }
    // The audio status as REQUEST SENSE reports it, with no other sense pending.
    std::uint8_t sense_status() {
        auto r = run(request_sense(18), 18);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.data.at(2), 0);
        return r.data.at(13);
    }
};

// A play the drive refuses, or the driver knows it would, fails ILLEGAL REQUEST with the
// reason (not ABORTED COMMAND, which a class driver retries), and leaves nothing reported as
// played: the audio status is "no current status", in READ SUB-CHANNEL and REQUEST SENSE.
TEST_F(AudioAnswers, ARefusedPlayIsAnIllegalRequestAndNothingPlayed) {
    const Msf data_msf = devices::lba_to_msf(100);
    const Msf a = devices::lba_to_msf(std::int32_t(track(2)) + 300);
    const Msf b = devices::lba_to_msf(std::int32_t(track(2)) + 150);
    struct Case {
        const char* what;
        Bytes cdb;
        std::uint8_t asc;
        bool drive_asked;  // the drive refuses it; otherwise the driver does, sending nothing
    } cases[] = {
        {"PLAY AUDIO(10) in the data track", play_audio10(100, 75), 0x64, true},
        {"PLAY AUDIO(10) from the data track's last block", play_audio10(track(2) - 1, 75), 0x64,
         true},
        {"PLAY AUDIO MSF in the data track", play_audio_msf(data_msf, a), 0x64, true},
        {"PLAY AUDIO(10) past the disc", play_audio10(last() + 1, 75), 0x21, false},
        {"PLAY AUDIO(10) far past the disc", play_audio10(0x00800000, 75), 0x21, false},
        {"PLAY AUDIO MSF, start after end", play_audio_msf(a, b), 0x24, false},
        {"PLAY AUDIO MSF, second 60", play_audio_msf({0, 60, 0}, a), 0x24, false},
        {"PLAY AUDIO MSF, frame 75", play_audio_msf({0, 30, 75}, a), 0x24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        EXPECT_SENSE(run(c.cdb), 0x05, c.asc, 0x00);
        EXPECT_EQ(log_->last(DRV_AUDIO_PLAY) != nullptr, c.drive_asked);
        EXPECT_FALSE(rig_->drive().playing());
        EXPECT_EQ(sub_channel_status(), kNoStatus);
        EXPECT_EQ(sense_status(), kNoStatus);
        EXPECT_EQ(drive_info().audio_status, AUDIO_NONE);
    }
}

// What the drive says of a refused play is mapped whatever the driver checked before: an
// address it refuses (0x93), a parameter it refuses (0x11).
TEST_F(AudioAnswers, TheDrivesOwnRefusalsAreIllegalRequests) {
    struct Case {
        const char* what;
        Bytes cdb;
        std::uint8_t drive_code, asc;
    } cases[] = {
        {"PLAY AUDIO(10), address refused", play_audio10(track(2), 75), 0x93, 0x21},
        {"PLAY AUDIO MSF, address refused",
         play_audio_msf(devices::lba_to_msf(std::int32_t(track(2))),
                        devices::lba_to_msf(std::int32_t(track(3)))),
         0x93, 0x24},
        {"PLAY AUDIO MSF, parameter refused",
         play_audio_msf(devices::lba_to_msf(std::int32_t(track(2))),
                        devices::lba_to_msf(std::int32_t(track(3)))),
         0x11, 0x24},
        {"PLAY AUDIO(10), data track", play_audio10(track(2), 75), 0x91, 0x64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig_->drive().faults().fail_opcode(DRV_AUDIO_PLAY, c.drive_code, 1);
        EXPECT_SENSE(run(c.cdb), 0x05, c.asc, 0x00);
        EXPECT_EQ(sub_channel_status(), kNoStatus);
    }
    // A resume the drive refuses: nothing plays, nothing to resume.
    ASSERT_TRUE(run(play_audio10(track(2), 750)).ok());
    ASSERT_TRUE(run(pause_resume(false)).ok());
    rig_->drive().faults().fail_opcode(DRV_AUDIO_PLAY, 0x93, 1);
    EXPECT_SENSE(run(pause_resume(true)), 0x05, 0x24, 0x00);
    EXPECT_EQ(sub_channel_status(), kNoStatus);
    EXPECT_SENSE(run(pause_resume(true)), 0x05, 0x2C, 0x00);
}

// The drive's end-of-play attentions (0x90, 0x94) complete a play only when one runs: raised
// with nothing playing, or during a pause, they leave the status as it was. A play that runs
// to its end is reported completed, once.
TEST_F(AudioAnswers, AnEndOfPlayAttentionWithNothingPlayingCompletesNothing) {
    struct Case {
        const char* what;
        bool pause;
        std::uint8_t code, status;
    } cases[] = {
        {"0x90, nothing played", false, 0x90, kNoStatus},
        {"0x94, nothing played", false, 0x94, kNoStatus},
        {"0x90 while paused", true, 0x90, kPaused},
        {"0x94 while paused", true, 0x94, kPaused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.pause) {
            ASSERT_TRUE(run(play_audio10(track(2), 750)).ok());
            ASSERT_TRUE(run(pause_resume(false)).ok());
        }
        rig_->drive().faults().raise_spurious_attention(c.code, platform::kMillisecond);
        rig_->machine().run_for(50 * platform::kMillisecond);
        EXPECT_EQ(sub_channel_status(), c.status);
        EXPECT_EQ(sub_channel_status(), c.status);
        ASSERT_TRUE(run(stop_play_scan()).ok());
    }
    ASSERT_TRUE(run(play_audio10(track(2), 75)).ok());
    EXPECT_EQ(sub_channel_status(), kPlaying);
    rig_->machine().run_for(2 * platform::kSecond);
    EXPECT_EQ(sub_channel_status(), kCompleted);
    EXPECT_EQ(sub_channel_status(), kNoStatus);
}

// PAUSE or RESUME with nothing to pause or resume is a command sequence error (5/2C/00), an
// error a class driver sees as such, not NO SENSE.
TEST_F(AudioAnswers, PauseOrResumeWithNothingPlayingIsACommandSequenceError) {
    struct Case {
        const char* what;
        std::function<void()> before;
    } cases[] = {
        {"nothing ever played", [] {}},
        {"a play that ran to its end",
         [&] {
             ASSERT_TRUE(run(play_audio10(track(2), 75)).ok());
             rig_->machine().run_for(2 * platform::kSecond);
         }},
        {"a play stopped with STOP PLAY/SCAN",
         [&] {
             ASSERT_TRUE(run(play_audio10(track(2), 750)).ok());
             ASSERT_TRUE(run(stop_play_scan()).ok());
         }},
        {"a play stopped with START STOP UNIT",
         [&] {
             ASSERT_TRUE(run(play_audio10(track(2), 750)).ok());
             ASSERT_TRUE(run(start_stop_unit(false, false)).ok());
         }},
    };
    for (const Case& c : cases) {
        for (bool resume : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (resume ? ", resume" : ", pause"));
            c.before();
            log_->clear();
            EXPECT_SENSE(run(pause_resume(resume)), 0x05, 0x2C, 0x00);
            EXPECT_TRUE(log_->opcodes().empty());
        }
    }
    // With a play there is something to pause and to resume.
    ASSERT_TRUE(run(play_audio10(track(2), 750)).ok());
    EXPECT_TRUE(run(pause_resume(false)).ok());
    EXPECT_EQ(sub_channel_status(), kPaused);
    EXPECT_TRUE(run(pause_resume(true)).ok());
    EXPECT_EQ(sub_channel_status(), kPlaying);
}

// STOP PLAY/SCAN (MMC) ends a play or a pause: nothing plays, nothing is left to resume or to
// report. With nothing playing, or no disc, it is GOOD and sends nothing.
TEST_F(AudioAnswers, StopPlayEndsThePlay) {
    for (bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "paused" : "playing");
        ASSERT_TRUE(run(play_audio10(track(2), 750)).ok());
        if (pause) {
            ASSERT_TRUE(run(pause_resume(false)).ok());
        }
        log_->clear();
        ASSERT_TRUE(run(stop_play_scan()).ok());
        EXPECT_EQ(log_->opcodes(), (Bytes{DRV_AUDIO_STOP}));
        EXPECT_FALSE(rig_->drive().playing());
        EXPECT_EQ(sub_channel_status(), kNoStatus);
        EXPECT_SENSE(run(pause_resume(true)), 0x05, 0x2C, 0x00);
        EXPECT_TRUE(run(read10(16, 1), 2048).ok()) << "reads are served again";
    }
    log_->clear();
    EXPECT_TRUE(run(stop_play_scan()).ok());
    EXPECT_TRUE(log_->opcodes().empty());
}

TEST(AudioAnswersNoDisc, StopPlayWithNoDiscIsGood) {
    rig::Rig r(one_drive(nullptr));
    r.execute(test_unit_ready());
    EXPECT_TRUE(r.execute(stop_play_scan()).ok());
    EXPECT_NO_FAULTS(r);
}

// READ SUB-CHANNEL's data format 0 (sub-Q channel data), which the unit does not serve, is an
// invalid field in the CDB, as formats above 3 are, not ABORTED COMMAND, UNRECOVERED READ
// ERROR, which a class driver retries. The drive is not asked.
TEST_F(AudioAnswers, SubChannelFormatZeroIsAnInvalidField) {
    for (std::uint8_t format : {0, 4, 0x40, 0xFF}) {
        SCOPED_TRACE(int(format));
        log_->clear();
        EXPECT_SENSE(run(read_sub_channel(format, 16), 16), 0x05, 0x24, 0x00);
        EXPECT_TRUE(log_->opcodes().empty());
    }
}

// READ SUB-CHANNEL cuts its answer at any allocation length (SCSI-2), as it did at 16 for the
// 24-byte answers; it no longer refuses lengths other than 16 and 24.
TEST_F(AudioAnswers, SubChannelIsCutAtAnyAllocationLength) {
    ASSERT_TRUE(run(play_audio10(track(2) + 40, 0)).ok());  // the head on track 2, paused
    for (std::uint8_t format : {1, 2, 3}) {
        const auto whole = run(read_sub_channel(format, 255, false, 2), 255);
        ASSERT_TRUE(whole.ok());
        const std::size_t size = format == 1 ? 16 : 24;
        EXPECT_EQ(be16(whole.data, 2), size - 4);
        for (std::size_t n : {1, 2, 4, 5, 8, 12, 15, 16, 17, 20, 23, 24, 25, 48, 100}) {
            SCOPED_TRACE(testing::Message() << "format " << int(format) << " allocation " << n);
            const auto r = run(read_sub_channel(format, std::uint16_t(n), false, 2), 255);
            ASSERT_TRUE(r.ok());
            const std::size_t stored = std::min(n, size);
            EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + std::ptrdiff_t(stored)),
                      Bytes(whole.data.begin(), whole.data.begin() + std::ptrdiff_t(stored)));
            for (std::size_t i = stored; i < r.data.size(); ++i)
                ASSERT_EQ(r.data[i], 0) << i;
        }
    }
}

// The drive spins an idle disc down on its own (the inactivity timer the driver sets); a
// query that meets the spin-down finds the disc stopped. That is a unit not ready, which a
// class driver waits out and asks again, not a read error: the next query spins the disc up.
TEST_F(AudioAnswers, AQueryMeetingTheIdleSpinDownIsNotReadyNotAReadError) {
    int not_ready = 0;
    for (int second = 0; second < 150; ++second) {
        SCOPED_TRACE(testing::Message() << "second " << second);
        const auto r = run(read_sub_channel(1, 16), 16);
        if (!r.ok()) {
            EXPECT_SENSE(r, 0x02, 0x04, 0x00);
            ++not_ready;
        }
        rig_->machine().run_for(platform::kSecond);
    }
    EXPECT_LE(not_ready, 1);
    EXPECT_TRUE(run(read_sub_channel(1, 16), 16).ok());
}

}  // namespace
}  // namespace kova::test
