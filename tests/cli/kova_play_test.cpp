// `kova play`: audio through the drive's output stage, routed and scaled by MODE SELECT page
// 0x0E, rendered to a WAV file; checked with libsndfile against the track's PCM on the disc.
#include <sndfile.h>

#include <nlohmann/json.hpp>

#include "devices/demo_disc.h"
#include "tests/cli/kova_run.h"

namespace kova::test {
namespace {

// Plays parts of the demo disc with the built program and checks what it reports and renders. The
// WAV is compared sample by sample with the same disc built inside the test, and the JSON output
// shows the position advancing to the end. Tracks that cannot be played must be refused as usage
// errors.
class Play : public KovaTest {};

struct Wav {
    int rate = 0, channels = 0;
    std::vector<std::int16_t> samples;
};

// A file that cannot be opened gives a Wav with rate 0 and no samples, so the caller's check of
// the rate fails before a sample is indexed.
Wav read_wav(const std::string& path) {
    // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Wav w;
    if (!f)
        return w;
    w.rate = info.samplerate;
    w.channels = info.channels;
    w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(f, w.samples.data(), info.frames);
    sf_close(f);
    return w;
}

TEST_F(Play, TrackRoutedAndScaledIntoTheWav) {
    devices::DiscPtr demo = devices::make_demo_disc();
    const devices::Track* two = demo->layout().track(2);
    ASSERT_NE(two, nullptr);
    // The volumes are only 0 or 255, so each output is expected to be an exact copy of a disc
    // channel or pure silence, with no rounding to allow for.
    struct Case {
        std::string options;
        int left_from;  // disc channel feeding the left output, -1 for silence
        int right_from;
    } cases[] = {
        {"--swap --volume 255,0", 1, -1},
        {"", 0, 1},
        {"--volume 0,255", -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        KovaRun r = kova("play --track 2 --wav out.wav " + c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("completed"), std::string::npos) << r.out;
        const Wav w = read_wav(path("out.wav"));
        ASSERT_EQ(w.rate, 44100);
        ASSERT_EQ(w.channels, 2);
        // A 2352-byte frame holds 588 stereo samples of 4 bytes, and each contributes two values
        // to the WAV.
        ASSERT_EQ(w.samples.size(), std::size_t(two->length) * 588 * 2)
            << "the whole track, nothing more";
        // Counted and checked once per case, so a wrong routing gives one failure instead of one
        // per sample.
        std::size_t mismatches = 0;
        std::uint8_t frame[2352];
        for (std::int32_t b = 0; b < two->length; ++b) {
            ASSERT_TRUE(demo->read_frame(two->start + b, frame));
            for (int k = 0; k < 588; ++k) {
                // Reads a little-endian 16-bit sample: for k = 10 and channel 1, bytes 42 and 43
                // of the frame.
                auto disc = [&](int channel) {
                    const int at = k * 4 + channel * 2;
                    return static_cast<std::int16_t>(frame[at] | (frame[at + 1] << 8));
                };
                // Index of the left value, with the right one after it: block 1, sample 2 gives
                // (588 + 2) * 2 = 1180.
                const std::size_t at = (std::size_t(b) * 588 + k) * 2;
                const std::int16_t want_left =
                    c.left_from < 0 ? std::int16_t{0} : disc(c.left_from);
                const std::int16_t want_right =
                    c.right_from < 0 ? std::int16_t{0} : disc(c.right_from);
                mismatches += w.samples[at] != want_left || w.samples[at + 1] != want_right;
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

// 150 blocks are two seconds at 75 a second. The last position must be 900, which is 750 + 150,
// the address just after the range.
TEST_F(Play, PositionMovesAndThePlayEnds) {
    KovaRun r = kova("--json play --lba 750+150");
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["final_status"], "completed");
    ASSERT_GE(j["positions"].size(), 3u);
    std::int32_t last = 0;
    for (const auto& p : j["positions"]) {
        EXPECT_GE(p["absolute_lba"].get<int>(), last);
        last = p["absolute_lba"];
    }
    EXPECT_EQ(j["positions"][0]["track"], 3);
    EXPECT_EQ(j["positions"][0]["audio_status"], 0x11);
    EXPECT_EQ(last, 900);
}

// Track 1 holds data, and the demo disc ends at track 4.
TEST_F(Play, DataTrackOrMissingTrackIsAUsageError) {
    EXPECT_EQ(kova("play --track 1").status, 2);
    EXPECT_EQ(kova("play --track 7").status, 2);
}

}  // namespace
}  // namespace kova::test
