// Synthetic discs and the demo disc: layout arithmetic, contents a test can predict, the Q
// sub-channel, and the demo disc's file system read back by real ISO 9660 tools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "devices/demo_disc.h"
#include "devices/disc.h"
#include "devices/sector.h"
#include "devices/synthetic_disc.h"
#include "tests/support/shell.h"

namespace kova::devices {
namespace {

// Builds small discs through SyntheticDiscBuilder, then checks the resulting layout against block
// numbers worked out by hand. Frames read from the disc are compared with bytes the test generates
// itself from the same seed or tone, so a wrong block, offset or mode shows up as a mismatch. The
// Q sub-channel is checked at the edges of tracks, pregaps and lead-out. The demo disc is finally
// written block by block to a temporary image, which isoinfo and xorriso must read back with
// identical file contents.
TEST(SyntheticDisc, SessionsKeepTheRealGaps) {
    DiscPtr d = SyntheticDiscBuilder()
                    .data_track(1000, TrackMode::Mode1, 1)
                    .audio_track_blocks(600)
                    .new_session()
                    .data_track(500, TrackMode::Mode2Form1, 2)
                    .new_session()
                    .data_track(200, TrackMode::Mode1, 3)
                    .build();
    const DiscLayout& l = d->layout();
    ASSERT_EQ(3u, l.sessions.size());
    ASSERT_EQ(4u, l.tracks.size());
    EXPECT_EQ(0x20, l.disc_type);
    EXPECT_EQ(0, l.tracks[0].start);
    // The first track gets 150 blocks of pregap without asking for it, so block 0 lies two seconds
    // into the disc at 75 blocks per second.
    EXPECT_EQ(150, l.tracks[0].pregap);
    EXPECT_EQ(1000, l.tracks[1].start);
    EXPECT_EQ(1600, l.sessions[0].leadout);
    // The gap runs from the lead-out of one session to the first block of the next: 1600 + 11400 =
    // 13000. The second gap is shorter: 13500 + 6900 = 20400.
    EXPECT_EQ(1600 + 11400, l.tracks[2].start);
    EXPECT_EQ(2, l.tracks[2].session);
    EXPECT_EQ(1600 + 11400 + 500, l.sessions[1].leadout);
    EXPECT_EQ(l.sessions[1].leadout + 6900, l.tracks[3].start);
    EXPECT_EQ(l.tracks[3].start + 200, l.leadout());
    EXPECT_EQ(kControlData, l.tracks[0].control);
    EXPECT_EQ(0, l.tracks[1].control);

    std::uint8_t frame[kFrameSize];
    EXPECT_FALSE(d->read_frame(1600, frame));                // session 1 lead-out
    // Block 12849 is the last one before the 150-block pregap, which covers 12850 to 12999 and can
    // be read.
    EXPECT_FALSE(d->read_frame(1600 + 11400 - 151, frame));  // session 2 lead-in
    EXPECT_TRUE(d->read_frame(1600 + 11400 - 150, frame));   // its pregap
    EXPECT_FALSE(d->read_frame(l.leadout(), frame));
    // Q still answers where read_frame fails: it gives the lead-out track number after a session
    // and track 0 before the next one.
    EXPECT_EQ(kLeadOutTrack, d->subq(1600).track);
    EXPECT_EQ(0, d->subq(1600 + 11400 - 151).track);
}

// Both discs have one session, so the Mode 2 track alone is enough to turn the type into 0x20.
TEST(SyntheticDisc, SingleSessionCdRomHasDiscType0) {
    EXPECT_EQ(0x00, SyntheticDiscBuilder().data_track(300).build()->layout().disc_type);
    EXPECT_EQ(
        0x20,
        SyntheticDiscBuilder().data_track(300, TrackMode::Mode2Form2).build()->layout().disc_type);
}

// Without pregaps the three tracks sit back to back at 0, 100 and 200, so blocks 150 and 250 fall
// in the middle of the second and third.
TEST(SyntheticDisc, DataBlocksAreTheKnownPattern) {
    DiscPtr d = SyntheticDiscBuilder()
                    .data_track(100, TrackMode::Mode1, 42)
                    .data_track(100, TrackMode::Mode2Form1, 43)
                    .data_track(100, TrackMode::Mode2Form2, 44)
                    .build();
    // The expect buffer has the Form 2 size so that it can hold the user data of either form.
    std::uint8_t user[kUserSize], expect[sector::kForm2UserSize], frame[kFrameSize],
        raw[kRawNoSyncSize];
    // First, inner and last block of the Mode 1 track.
    for (std::int32_t lba : {0, 57, 99}) {
        ASSERT_TRUE(d->read_user_data(lba, user));
        synthetic_user_data(42, lba, expect, kUserSize);
        EXPECT_EQ(0, std::memcmp(user, expect, kUserSize));
        // The pattern carries the low byte of the block number at offset 3 and that of the seed at
        // offset 7, so block 57 of this track has 57 and 42 there.
        EXPECT_EQ(lba & 0xFF, user[3]);
        EXPECT_EQ(42, user[7]);
        ASSERT_TRUE(d->read_frame(lba, frame));
        ASSERT_TRUE(d->read_raw_no_sync(lba, raw));
        EXPECT_EQ(0, std::memcmp(raw, frame + 12, kRawNoSyncSize));
        // Byte 15 is the mode, after 12 sync bytes and a 3-byte address.
        EXPECT_EQ(1, frame[15]);
    }
    ASSERT_TRUE(d->read_user_data(150, user));
    // The pattern is keyed by the block number on the disc, 150, not by the offset 50 within the
    // track.
    synthetic_user_data(43, 150, expect, kUserSize);
    EXPECT_EQ(0, std::memcmp(user, expect, kUserSize));
    ASSERT_TRUE(d->read_frame(250, frame));
    synthetic_user_data(44, 250, expect, sector::kForm2UserSize);
    EXPECT_EQ(2, frame[15]);
    // In Mode 2, user data starts after 12 sync, 4 header and 8 subheader bytes.
    EXPECT_EQ(0, std::memcmp(frame + 24, expect, sector::kForm2UserSize));
    // Different seeds and blocks give different data.
    synthetic_user_data(42, 58, expect, kUserSize);
    ASSERT_TRUE(d->read_user_data(57, user));
    // The first eight bytes are left out because the block number in them would make the blocks
    // differ anyway; the rest must differ too.
    EXPECT_NE(0, std::memcmp(user + 8, expect + 8, kUserSize - 8));
}

TEST(SyntheticDisc, AudioChannelsCarryDifferentTones) {
    const Tone tone{1000.0, 3000.0, 10000};
    // The track starts at 300 + 150 = 450, and 4.0 seconds at 75 blocks per second make 300
    // blocks.
    DiscPtr d = SyntheticDiscBuilder().data_track(300).pregap(150).audio_track(4.0, tone).build();
    const Track& t = d->layout().tracks[1];
    EXPECT_EQ(450, t.start);
    EXPECT_EQ(300, t.length);
    std::uint8_t frame[kFrameSize], expect[kFrameSize];
    ASSERT_TRUE(d->read_frame(t.start + 10, frame));
    // Unlike the data pattern, the audio generator counts blocks from the start of the track.
    synthetic_audio_block(tone, 10, expect);
    EXPECT_EQ(0, std::memcmp(frame, expect, kFrameSize));
    // Zero crossings per block tell the channels apart: 3000 Hz crosses three times as often.
    auto crossings = [&](int channel) {
        int n = 0;
        for (int i = 1; i < 588; ++i) {
            // Rebuilds a signed 16-bit sample from its low and high byte; a stereo pair takes four
            // bytes, with channel 1 two bytes in.
            auto s = [&](int k) {
                return static_cast<std::int16_t>(frame[4 * k + 2 * channel] |
                                                 frame[4 * k + 2 * channel + 1] << 8);
            };
            n += (s(i - 1) < 0) != (s(i) < 0);
        }
        return n;
    };
    // A block lasts 1/75 s, so 1000 Hz fits 13.3 cycles with two crossings each, about 27, and
    // 3000 Hz gives 80. The margin absorbs the phase at the block's edges.
    EXPECT_NEAR(27, crossings(0), 2);
    EXPECT_NEAR(80, crossings(1), 2);
    ASSERT_TRUE(d->read_frame(t.start - 1, frame));  // pregap is silence
    EXPECT_EQ(std::vector<std::uint8_t>(kFrameSize, 0),
              std::vector<std::uint8_t>(frame, frame + kFrameSize));
}

TEST(SyntheticDisc, SubQCountsDownThroughPregap) {
    // pregap() applies to the track added after it, control() to the track added before it, so
    // track 1 keeps the data control value.
    DiscPtr d = SyntheticDiscBuilder()
                    .data_track(300)
                    .pregap(150)
                    .audio_track(4.0)
                    .control(kControlCopyPermitted)
                    .build();
    struct Case {
        std::int32_t lba;
        int track, index;
        Msf rel, abs;
        std::uint8_t control;
    };
    // Absolute time is the block number plus 150: block 526 is 676 frames, or 0:09:01. Relative
    // time falls to 0:00:00 on the last pregap block and then rises from zero. The pregap already
    // carries the control bits of its own track, and the lead-out keeps those of the last track.
    for (const Case& c : {Case{-150, 1, 0, {0, 1, 74}, {0, 0, 0}, kControlData},
                          Case{-1, 1, 0, {0, 0, 0}, {0, 1, 74}, kControlData},
                          Case{0, 1, 1, {0, 0, 0}, {0, 2, 0}, kControlData},
                          Case{299, 1, 1, {0, 3, 74}, {0, 5, 74}, kControlData},
                          Case{300, 2, 0, {0, 1, 74}, {0, 6, 0}, kControlCopyPermitted},
                          Case{449, 2, 0, {0, 0, 0}, {0, 7, 74}, kControlCopyPermitted},
                          Case{450, 2, 1, {0, 0, 0}, {0, 8, 0}, kControlCopyPermitted},
                          Case{450 + 76, 2, 1, {0, 1, 1}, {0, 9, 1}, kControlCopyPermitted},
                          Case{750, 0xAA, 1, {0, 0, 0}, {0, 12, 0}, kControlCopyPermitted}}) {
        SCOPED_TRACE(c.lba);
        const SubQ q = d->subq(c.lba);
        EXPECT_EQ(c.track, q.track);
        EXPECT_EQ(c.index, q.index);
        EXPECT_EQ(c.rel, q.relative);
        EXPECT_EQ(c.abs, q.absolute);
        EXPECT_EQ(c.control, q.control);
        EXPECT_EQ(1, q.adr);
    }
}

TEST(SyntheticDisc, NinetyNineTracksAndNoMore) {
    SyntheticDiscBuilder b;
    for (int i = 0; i < 99; ++i) {
        b.audio_track_blocks(10);
    }
    b.isrc(99, "USABC9912345").mcn("0123456789012");
    DiscPtr d = b.build();
    EXPECT_EQ(99u, d->layout().tracks.size());
    EXPECT_EQ("USABC9912345", d->layout().track(99)->isrc);
    EXPECT_EQ("0123456789012", d->layout().mcn);
    // The builder can be used again after build(). Adding a hundredth track raises nothing by
    // itself; the next build() does.
    b.audio_track_blocks(10);
    EXPECT_THROW(b.build(), std::invalid_argument);
}

// In order: no tracks, an empty track, an empty last session, an ISRC with dashes, an ISRC for a
// track that does not exist, a short catalogue number, and 450000 blocks, which is 100 minutes.
TEST(SyntheticDisc, BadBuildsAreRefused) {
    EXPECT_THROW(SyntheticDiscBuilder().build(), std::invalid_argument);
    EXPECT_THROW(SyntheticDiscBuilder().data_track(0).build(), std::invalid_argument);
    EXPECT_THROW(SyntheticDiscBuilder().data_track(10).new_session().build(),
                 std::invalid_argument);
    EXPECT_THROW(SyntheticDiscBuilder().data_track(10).isrc(1, "US-ABC-99-1").build(),
                 std::invalid_argument);
    EXPECT_THROW(SyntheticDiscBuilder().data_track(10).isrc(2, "USABC9912345").build(),
                 std::invalid_argument);
    EXPECT_THROW(SyntheticDiscBuilder().data_track(10).mcn("12345").build(), std::invalid_argument);
    EXPECT_THROW(SyntheticDiscBuilder().data_track(450000).build(), std::invalid_argument);
}

// --- the demo disc ---

using test::shell;

TEST(DemoDisc, LayoutMcnAndIsrcs) {
    DiscPtr d = make_demo_disc();
    const DiscLayout& l = d->layout();
    ASSERT_EQ(4u, l.tracks.size());
    EXPECT_EQ(TrackMode::Mode1, l.tracks[0].mode);
    EXPECT_EQ(kDemoDataBlocks, l.tracks[0].length);
    for (int t = 2; t <= 4; ++t) {
        EXPECT_TRUE(l.track(t)->is_audio());
        EXPECT_EQ(demo_isrc(t), l.track(t)->isrc);
    }
    EXPECT_EQ(kDemoDataBlocks + 150, l.tracks[1].start);  // 2 s pause between data and audio
    EXPECT_EQ(kDemoMcn, l.mcn);
    // Audio tracks next to a Mode 1 track in one session leave the disc type at 0x00.
    EXPECT_EQ(0x00, l.disc_type);
}

TEST(DemoDisc, RealToolsListAndExtractTheFiles) {
    if (access("/usr/bin/isoinfo", X_OK) != 0 || access("/usr/bin/xorriso", X_OK) != 0) {
        GTEST_SKIP() << "isoinfo or xorriso not installed";
    }
    DiscPtr d = make_demo_disc();
    const Track* t = d->layout().track(1);
    // mkstemp overwrites the X characters in place, so this must be a writable array.
    char path[] = "/tmp/kova_demo_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::uint8_t block[kUserSize];
    // Storing just the user data of consecutive blocks gives a plain image, with block i at byte i
    // * kUserSize, which is the form the tools read.
    for (std::int32_t i = 0; i < t->length; ++i) {
        ASSERT_TRUE(d->read_user_data(t->start + i, block));
        ASSERT_EQ(kUserSize, write(fd, block, kUserSize));
    }
    close(fd);
    const std::string p = path;
    // Error output is merged in here so that a failing assertion prints what isoinfo complained
    // about.
    const std::string listing = shell("isoinfo -l -i " + p + " 2>&1");
    const std::string found = shell("xorriso -indev " + p + " -find / 2>/dev/null");
    for (const DemoFile& f : demo_files()) {
        SCOPED_TRACE(f.name);
        // isoinfo shows the ISO 9660 version suffix, while xorriso prints quoted paths without it.
        EXPECT_NE(std::string::npos, listing.find(f.name + ";1")) << listing;
        EXPECT_NE(std::string::npos, found.find("'/" + f.name + "'")) << found;
        EXPECT_EQ(f.contents, shell("isoinfo -i " + p + " -x '/" + f.name + ";1'"));
        const std::string out = p + ".x";
        // xorriso refuses to copy files out to disk unless osirrox is switched on.
        shell("xorriso -indev " + p + " -osirrox on -extract /" + f.name + " " + out +
              " 2>/dev/null");
        std::ifstream in(out, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(f.contents, ss.str());
        // The next file is extracted to the same name, so a leftover could hide a failed
        // extraction.
        std::remove(out.c_str());
    }
    EXPECT_NE(std::string::npos, shell("isoinfo -d -i " + p).find("Volume id: KOVA_DEMO"));
    std::remove(path);
}

}  // namespace
}  // namespace kova::devices
