// Audio play in disc time, the live sub-channel, the analog output with routing and volume,
// catalogue number and ISRC, and the medium handling (lock, eject, inactivity spin-down).
#include <gtest/gtest.h>
#include <sndfile.h>

#include "devices/synthetic_disc.h"
#include "devices/wav_writer.h"
#include "tests/devices/drive_bench.h"

namespace kova::devices::testing {
namespace {

// Plays a synthetic disc through DriveBench in virtual time and checks what a host would observe:
// results, attention codes, sub-channel positions and rendered samples. The fixture loads the disc
// first and then installs a sink that gathers PCM, which tests compare with samples decoded
// straight from the disc. Positions arrive as BCD minute, second and frame, and bcd_msf turns them
// into block numbers by removing the 150-block offset of absolute time. Tests must let time pass
// with idle() before looking, since playing advances with the bench clock.
std::int32_t bcd_msf(const std::uint8_t* p) {
    auto d = [](std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); };
    // BCD 00 15 25 gives (0 * 60 + 15) * 75 + 25 - 150 = block 1000, the start of track 2 on the
    // fixture's disc.
    return (d(p[0]) * 60 + d(p[1])) * 75 + d(p[2]) - 150;
}

class DriveAudio : public ::testing::Test {
  protected:
    // Data fills blocks 0 to 999, track 2 starts at 1000, track 3 at 1300 and the lead-out at
    // 1600. load() also resets the drive, spins it up and has it read the table of contents, so
    // tests can send play commands at once.
    void SetUp() override {
        disc_ = SyntheticDiscBuilder()
                    .data_track(1000, TrackMode::Mode1, 1)
                    .audio_track_blocks(300, Tone{440, 1000, 8000})
                    .audio_track_blocks(300, Tone{220, 330, 6000})
                    .mcn("0123456789012")
                    .isrc(2, "USKOV9400001")
                    .build();
        bench_.load(disc_);
        bench_.drive->set_pcm_sink([this](const std::int16_t* s, std::size_t frames) {
            // The sink counts stereo frames, so there are two samples for each one.
            pcm_.insert(pcm_.end(), s, s + 2 * frames);
        });
    }
    // Builds the seven parameter bytes of a play command: the mode, then start and end as BCD
    // minute, second and frame.
    std::vector<std::uint8_t> play_params(std::uint8_t mode, std::int32_t from, std::int32_t to) {
        std::vector<std::uint8_t> p{mode};
        for (auto x : DriveBench::msf(from))
            p.push_back(x);
        for (auto x : DriveBench::msf(to))
            p.push_back(x);
        return p;
    }
    // The disc's own PCM for [from, to), as interleaved samples.
    std::vector<std::int16_t> disc_pcm(std::int32_t from, std::int32_t to) {
        std::vector<std::int16_t> out;
        std::vector<std::uint8_t> f(kFrameSize);
        for (std::int32_t lba = from; lba < to; ++lba) {
            // EXPECT is used because ASSERT returns without a value and cannot be used in a
            // function that returns one.
            EXPECT_TRUE(disc_->read_frame(lba, f.data()));
            for (int i = 0; i < kFrameSize; i += 2)
                out.push_back(static_cast<std::int16_t>(f[i] | f[i + 1] << 8));
        }
        return out;
    }
    // Kept as the reference for expected samples and positions, and to be inserted again after an
    // eject.
    DiscPtr disc_;
    DriveBench bench_;
    std::vector<std::int16_t> pcm_;
};

TEST_F(DriveAudio, PlayMovesTheSubChannelPositionAndEndsWithAnAttention) {
    const Track& t2 = disc_->layout().tracks[1];
    ASSERT_TRUE(bench_.command(op::kPlay, play_params(3, t2.start, t2.start + 150)).ok());
    EXPECT_TRUE(bench_.drive->playing());
    // Bit 0x10 of the second status byte means playing; 0x20, used in the pause test, means
    // paused.
    EXPECT_EQ(bench_.mech().data[1] & 0x10, 0x10);
    Result a = bench_.command(op::kSubcode);
    bench_.idle(1 * kSecond / 2);
    Result b = bench_.command(op::kSubcode);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(b.data.size(), 10u);
    EXPECT_EQ(b.data[0], 0x01);  // audio, ADR 1
    EXPECT_EQ(b.data[1], 0x02);  // track 2
    EXPECT_EQ(b.data[2], 0x01);  // index 1
    // The result holds relative time from byte 3 and absolute time from byte 7.
    std::int32_t abs_a = bcd_msf(&a.data[7]), abs_b = bcd_msf(&b.data[7]);
    EXPECT_NEAR(abs_b - abs_a, 37, 2) << "half a second is 37.5 frames";
    // Relative time has no 150-block offset, so the amount bcd_msf removed is added back.
    EXPECT_EQ(bcd_msf(&b.data[3]) + 150, abs_b - t2.start) << "relative time within the track";
    EXPECT_FALSE(bench_.saw_attention(0x90));
    // The range of 150 blocks lasts two seconds; with the earlier half second, this wait carries
    // the clock past its end.
    bench_.idle(2 * kSecond);
    EXPECT_TRUE(bench_.saw_attention(0x90));
    EXPECT_FALSE(bench_.drive->playing());
    EXPECT_EQ(bench_.mech().data[1] & 0x10, 0);
    // The head rests on the end address itself once play is over.
    EXPECT_EQ(bcd_msf(&bench_.command(op::kSubcode).data[7]), t2.start + 150);
}

TEST_F(DriveAudio, RenderedOutputAppliesRoutingAndVolume) {
    const Track& t2 = disc_->layout().tracks[1];
    const std::int32_t from = t2.start + 10, to = t2.start + 40;
    const auto disc = disc_pcm(from, to);
    struct Case {
        const char* what;
        std::uint8_t routing, vol0, vol1;
        std::function<std::int16_t(std::int16_t ch0, std::int16_t ch1)> out0, out1;
    };
    // In the routing byte, bits 0 and 1 send channel 0 to outputs 0 and 1, and bits 2 and 3 do the
    // same for channel 1. So 0x06 crosses the channels, 0x04 feeds output 0 from channel 1 and
    // leaves output 1 without a source, and 0x09 is straight.
    const Case cases[] = {
        {"swapped", 0x06, 255, 255, [](auto, auto c1) { return c1; },
         [](auto c0, auto) { return c0; }},
        {"swapped, output 1 muted", 0x04, 255, 255, [](auto, auto c1) { return c1; },
         [](auto, auto) { return std::int16_t{0}; }},
        {"straight, output 1 at volume 0", 0x09, 255, 0, [](auto c0, auto) { return c0; },
         [](auto, auto) { return std::int16_t{0}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench_.set_parameter(3, {c.routing});
        bench_.set_parameter(4, {c.vol0, c.vol1});
        // Drops the samples of the previous case, which would otherwise add to the count.
        pcm_.clear();
        ASSERT_TRUE(bench_.command(op::kPlay, play_params(3, from, to)).ok());
        bench_.idle(1 * kSecond);
        // A muted output still delivers samples, as zeros, so the length matches in every case.
        // The check also keeps the indexing below in range.
        ASSERT_EQ(pcm_.size(), disc.size());
        for (std::size_t i = 0; i < disc.size(); i += 2) {
            // The match is exact, so volume 255 must pass samples through unchanged.
            ASSERT_EQ(pcm_[i], c.out0(disc[i], disc[i + 1])) << "sample " << i;
            ASSERT_EQ(pcm_[i + 1], c.out1(disc[i], disc[i + 1])) << "sample " << i;
        }
    }
}

TEST_F(DriveAudio, OutputRendersToAWavFile) {
    const std::string path = std::string(KOVA_BINARY_DIR) + "/drive_audio_test.wav";
    const Track& t2 = disc_->layout().tracks[1];
    {
        // The writer lives in its own block so that it is gone before the file is opened for
        // reading.
        WavWriter wav(path);
        bench_.drive->set_pcm_sink(wav.sink());
        ASSERT_TRUE(bench_.command(op::kPlay, play_params(3, t2.start, t2.start + 20)).ok());
        bench_.idle(1 * kSecond);
        // Detached while the writer still exists, so that the drive is not left holding a sink to
        // a destroyed object.
        bench_.drive->set_pcm_sink(nullptr);
        EXPECT_EQ(wav.frames_written(), 20u * 588);
    }
    // libsndfile expects the format field to be zero when a file is opened for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    // Twenty blocks of 588 frames with two samples each; sf_readf_short counts frames, not
    // samples.
    std::vector<std::int16_t> got(20 * 588 * 2);
    EXPECT_EQ(sf_readf_short(f, got.data(), 20 * 588), 20 * 588);
    sf_close(f);
    EXPECT_EQ(got, disc_pcm(t2.start, t2.start + 20));
}

TEST_F(DriveAudio, PauseKeepsThePositionForResume) {
    const Track& t2 = disc_->layout().tracks[1];
    const std::int32_t end = t2.start + 200;
    ASSERT_TRUE(bench_.command(op::kPlay, play_params(3, t2.start, end)).ok());
    bench_.idle(1 * kSecond);
    ASSERT_TRUE(bench_.command(op::kStop).ok());
    EXPECT_EQ(bench_.mech().data[1] & 0x30, 0x20) << "paused";
    std::int32_t at = bcd_msf(&bench_.command(op::kSubcode).data[7]);
    // One second of play is 75 blocks.
    EXPECT_NEAR(at - t2.start, 75, 2);
    bench_.idle(1 * kSecond);
    EXPECT_EQ(bcd_msf(&bench_.command(op::kSubcode).data[7]), at) << "head holds still";
    // Mode 2 resumes: the start address sent is again that of the track, yet play must go on from
    // the paused position. Starting over would leave the head only some 8 blocks into the track
    // and fail the check against the paused position.
    ASSERT_TRUE(bench_.command(op::kPlay, play_params(2, t2.start, end)).ok());
    bench_.idle(1 * kSecond / 10);
    std::int32_t resumed = bcd_msf(&bench_.command(op::kSubcode).data[7]);
    EXPECT_GE(resumed, at);
    EXPECT_LT(resumed, at + 20);
    // About 125 of the 200 blocks remain, less than two seconds of play.
    bench_.idle(3 * kSecond);
    EXPECT_TRUE(bench_.saw_attention(0x90));
}

TEST_F(DriveAudio, PlayErrors) {
    const DiscLayout& l = disc_->layout();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> params;
        std::uint8_t code;
    };
    // Both range errors share 0x93, and a bad mode shares 0x11 with a bad digit. The last row is
    // written out by hand because msf() yields valid BCD only, while 0x2A has a low digit of 10.
    const Case cases[] = {
        {"data track", play_params(3, 10, 100), 0x91},
        {"start after end", play_params(3, l.tracks[1].start + 50, l.tracks[1].start), 0x93},
        {"start past the lead-out", play_params(3, l.leadout(), l.leadout() + 10), 0x93},
        {"bad mode", play_params(7, l.tracks[1].start, l.tracks[1].start + 10), 0x11},
        {"not BCD", {3, 0x00, 0x2A, 0x00, 0x00, 0x30, 0x00}, 0x11},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(bench_.command(op::kPlay, c.params).failed_with(c.code)) << c.what;
}

TEST_F(DriveAudio, PlayIntoADataTrackIsAborted) {
    DiscPtr disc = SyntheticDiscBuilder().audio_track_blocks(100).data_track(200).build();
    DriveBench b;
    b.load(disc);
    // Block 50 is audio, so the command is accepted; the data track begins at 100, about 0.7 s
    // later, and play ends there with 0x94. The whole range would take 2.7 s, so the wait is long
    // enough to show a normal end, 0x90, if one came.
    ASSERT_TRUE(b.command(op::kPlay, play_params(3, 50, 250)).ok());
    b.idle(3 * kSecond);
    EXPECT_TRUE(b.saw_attention(0x94));
    EXPECT_FALSE(b.saw_attention(0x90));
}

TEST_F(DriveAudio, CatalogueNumberAndIsrc) {
    Result upc = bench_.command(op::kUpc);
    ASSERT_TRUE(upc.ok());
    // After the first byte come the 13 digits, two to a byte, with the last one padded by a zero:
    // 01 23 45 67 89 01 20.
    EXPECT_EQ(upc.data,
              (std::vector<std::uint8_t>{0x01, 0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x20}));
    const Track& t2 = disc_->layout().tracks[1];
    // The ISRC command takes no track number, so the head is first moved into track 2.
    ASSERT_TRUE(bench_.command(op::kSeek, DriveBench::msf(t2.start + 5)).ok());
    Result isrc = bench_.command(op::kIsrc);
    ASSERT_TRUE(isrc.ok());
    ASSERT_EQ(isrc.data.size(), 10u);
    EXPECT_EQ(isrc.data[0], 0x02);
    EXPECT_EQ(isrc.data[1], 0x01);
    // U S K O V as 6-bit codes 0x25 0x23 0x1B 0x1F 0x26, packed from the top bit.
    std::uint32_t bits =
        std::uint32_t{isrc.data[2]} << 24 | isrc.data[3] << 16 | isrc.data[4] << 8 | isrc.data[5];
    const std::uint8_t want[5] = {0x25, 0x23, 0x1B, 0x1F, 0x26};
    // Five 6-bit codes fill bits 31 to 2: the first is shifted down by 26, the last by 2. The two
    // bits left over must be zero.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ((bits >> (26 - 6 * i)) & 0x3F, want[i]) << i;
    EXPECT_EQ(bits & 0x3, 0u);
    // The seven digits 9400001 follow in BCD, again padded with a zero at the end.
    EXPECT_EQ(std::vector<std::uint8_t>(isrc.data.begin() + 6, isrc.data.end()),
              (std::vector<std::uint8_t>{0x94, 0x00, 0x00, 0x10}));
    // A disc without a catalogue number says so.
    DriveBench b;
    b.load(SyntheticDiscBuilder().data_track(300).build());
    EXPECT_EQ(b.command(op::kUpc).data[0], 0x00);
}

TEST_F(DriveAudio, LockedEjectIsRefused) {
    bench_.set_parameter(5, {0x01});
    EXPECT_TRUE(bench_.drive->locked());
    EXPECT_TRUE(bench_.command(op::kEject).failed_with(0x2A));
    // The button gives no result to check, so the test waits and then looks whether the disc is
    // still there.
    bench_.drive->press_eject();
    bench_.idle(3 * kSecond);
    EXPECT_TRUE(bench_.drive->has_disc());
    EXPECT_EQ(bench_.mech().data[0] & 0x04, 0x04);
    // With 0x03 in place of 0x01 the same eject command goes through.
    bench_.set_parameter(5, {0x03});
    Result r = bench_.command(op::kEject, {}, 5 * kSecond);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(bench_.drive->has_disc());
    EXPECT_EQ(bench_.mech().data[0] & 0x03, 0x02) << "tray open, no disc";
    EXPECT_TRUE(bench_.command(op::kSpinUp).failed_with(0x21));
    // Putting a disc in closes the tray and reports the change.
    bench_.drive->insert(disc_);
    bench_.idle(2 * kSecond);
    EXPECT_TRUE(bench_.saw_attention(0x80));
    EXPECT_TRUE(bench_.drive->has_disc());
}

TEST_F(DriveAudio, InactivityTimerSpinsTheDiscDown) {
    // The value 4 stands for one second, so one step is a quarter of a second.
    bench_.set_parameter(6, {0x04});  // one second
    bench_.idle(900 * kMillisecond);
    // spinning() is asked on the drive object, so no command is sent while the timer runs.
    EXPECT_TRUE(bench_.drive->spinning());
    bench_.idle(200 * kMillisecond);
    EXPECT_FALSE(bench_.drive->spinning());
    EXPECT_FALSE(bench_.saw_attention(0x27)) << "announced once the spindle has stopped";
    bench_.idle(1 * kSecond);
    EXPECT_TRUE(bench_.saw_attention(0x27));
    EXPECT_EQ(bench_.mech().data[0] & 0x08, 0);
    // Timer 0 never spins the disc down.
    ASSERT_TRUE(bench_.command(op::kSpinUp).ok());
    bench_.set_parameter(6, {0x00});
    bench_.idle(10 * kSecond);
    EXPECT_TRUE(bench_.drive->spinning());
}

}  // namespace
}  // namespace kova::devices::testing
