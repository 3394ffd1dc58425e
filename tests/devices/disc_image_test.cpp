// Loading disc images: the layouts libcdio's cd-info (or cdrdao, for .toc) reports for the
// same files, blocks read back as the files hold them, clear errors for bad input, and flat
// memory over a whole-disc read. Fixtures are made here at run time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "devices/disc.h"
#include "devices/image_disc.h"
#include "devices/sector.h"
#include "devices/synthetic_disc.h"
#include "tests/devices/nero_image.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell.h"

namespace kova::devices {
namespace {

namespace fs = std::filesystem;

using test::have_tool;
using test::shell;

// Builds image files in a scratch directory, loads them with load_disc_image and checks the result
// in two steps: the layout against an outside tool's listing or figures worked out by hand, then
// single blocks against the bytes that went into the files. Small parsers turn the tools' printed
// listings into numbers. Audio comes from synthetic_audio_block, so a test can regenerate the
// block it expects from a tone and an index. Tests that cannot do without an outside tool are
// skipped when it is absent. The last two tests cover error messages and memory use.
class ImageTest : public test::ScratchTest {
  protected:
    // A real ISO 9660 volume of about `blocks` blocks, made by genisoimage.
    std::vector<std::uint8_t> make_iso(const std::string& name) const {
        fs::create_directories(dir_ / "root");
        // The temporary stream is destroyed at the end of this statement, so the text is on file
        // before genisoimage reads the directory.
        std::ofstream(dir_ / "root" / "HELLO.TXT") << "hello from a fixture\n";
        shell("genisoimage -quiet -V FIXTURE -o " + path(name) + " " + (dir_ / "root").string() +
              " 2>&1");
        // The tool's output and status are not looked at here. If it produced no file, the stream
        // fails to open and the result is an empty vector, so a caller that indexes into the
        // result has to check or set its size first.
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

std::vector<std::uint8_t> audio_bytes(std::int32_t blocks, Tone tone) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(blocks) * kFrameSize);
    for (std::int32_t i = 0; i < blocks; ++i) {
        // Block i of the result is block i of the tone. Tests rely on this to rebuild any block on
        // its own, without keeping the whole buffer.
        synthetic_audio_block(tone, i, b.data() + static_cast<std::size_t>(i) * kFrameSize);
    }
    return b;
}

// One row of cd-info's track table. The lead-out is a row too, with 170 as its track number.
struct Listed {
    int track;
    std::int32_t lsn;
    std::string type;
};

// The track list and lead-out cd-info prints: "  2: 00:08:00  000450 audio ...".
std::vector<Listed> cd_info_tracks(const std::string& out) {
    std::vector<Listed> v;
    std::istringstream in(out);
    std::string s;
    while (std::getline(in, s)) {
        int track = 0, m = 0, sec = 0, f = 0, lsn = 0;
        char type[16] = {};
        // A row counts only if all six fields convert, which drops headings and other text. %d
        // reads the zero-padded 000450 as decimal 450, where %i would take it as octal. %15s
        // leaves room for the terminator in type.
        if (std::sscanf(s.c_str(), " %d: %d:%d:%d %d %15s", &track, &m, &sec, &f, &lsn, type) ==
            6) {
            v.push_back({track, lsn, type});
        }
    }
    return v;
}

// Every number in parentheses after `key` in cdrdao's listing ("START  00:04:25(   325)").
std::vector<std::int32_t> numbers_after(const std::string& text, const std::string& key) {
    std::vector<std::int32_t> v;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const auto paren = text.find('(', at);
        if (paren != std::string::npos) {
            // stoi skips the padding and stops at the closing parenthesis, so "(   325)" gives
            // 325. The search for the parenthesis is not confined to the key's own line.
            v.push_back(std::stoi(text.substr(paren + 1)));
        }
    }
    return v;
}

void expect_layout_matches(const DiscLayout& l, const std::vector<Listed>& listed) {
    // The extra row is the lead-out. The check also guards the indexing below, since a short
    // listing returns from this helper here; the calling test itself continues.
    ASSERT_EQ(l.tracks.size() + 1, listed.size());
    for (std::size_t i = 0; i < l.tracks.size(); ++i) {
        EXPECT_EQ(l.tracks[i].number, listed[i].track);
        EXPECT_EQ(l.tracks[i].start, listed[i].lsn) << "track " << listed[i].track;
        EXPECT_EQ(l.tracks[i].is_audio() ? "audio" : "data", listed[i].type);
    }
    // 170 is 0xAA, the track number a CD uses for its lead-out.
    EXPECT_EQ(170, listed.back().track);
    EXPECT_EQ(l.leadout(), listed.back().lsn);
}

TEST_F(ImageTest, IsoImage) {
    if (!have_tool("/usr/bin/genisoimage") || !have_tool("/usr/bin/isoinfo")) {
        GTEST_SKIP() << "genisoimage/isoinfo not installed";
    }
    const auto iso = make_iso("a.iso");
    // Blocks 0 to 15 of an ISO 9660 volume are the system area and block 16 holds the first volume
    // descriptor. The file has to reach that far before it is compared below.
    ASSERT_GT(iso.size(), 16u * 2048);
    DiscPtr d = load_disc_image(path("a.iso"));
    const DiscLayout& l = d->layout();
    ASSERT_EQ(1u, l.tracks.size());
    EXPECT_EQ(TrackMode::Mode1, l.tracks[0].mode);
    EXPECT_EQ(0, l.tracks[0].start);
    // cd-info cannot open a plain .iso; isoinfo's volume size is the lead-out.
    const std::string info = shell("isoinfo -d -i " + path("a.iso"));
    const auto at = info.find("Volume size is: ");
    ASSERT_NE(std::string::npos, at) << info;
    // The search text is 16 characters long, so the number starts at at + 16.
    EXPECT_EQ(std::stoi(info.substr(at + 16)), l.leadout());
    std::uint8_t user[kUserSize], frame[kFrameSize];
    ASSERT_TRUE(d->read_user_data(16, user));
    EXPECT_EQ(0, std::memcmp(user, iso.data() + 16 * 2048, kUserSize));
    ASSERT_TRUE(d->read_frame(16, frame));
    // Block 16 is at absolute frame 16 + 150 = 166, which is 00:02:16. The header stores that in
    // BCD, hence 0x16 and not 0x10, followed by the mode byte 1. It comes after the 12 sync bytes.
    const std::uint8_t header[4] = {0x00, 0x02, 0x16, 0x01};
    EXPECT_EQ(0, std::memcmp(frame + 12, header, 4));
}

TEST_F(ImageTest, RawBinCueMatchesCdInfo) {
    if (!have_tool("/usr/bin/genisoimage") || !have_tool("/usr/bin/cd-info")) {
        GTEST_SKIP() << "genisoimage/cd-info not installed";
    }
    // Track 1: the ISO as raw mode 1 frames (300 blocks); track 2: audio with a 2 s index 0.
    auto iso = make_iso("a.iso");
    // Pads or trims the volume to exactly 300 blocks, so that track 1 ends at 00:04:00, where the
    // sheet puts track 2's index 0.
    iso.resize(300 * 2048);
    std::vector<std::uint8_t> bin(300 * kFrameSize);
    for (int b = 0; b < 300; ++b) {
        // Each frame's header carries its own address, so b has to equal the block's final LBA. It
        // does, because this track starts the disc at 0.
        sector::encode_mode1(b, iso.data() + b * 2048, bin.data() + b * kFrameSize);
    }
    // The first buffer covers track 2's index 0 as well: 150 blocks of pregap from 300 and 300
    // blocks of track from 450. Track 3 then runs from 750 to the lead-out at 1050.
    const auto audio = audio_bytes(450, {}), audio3 = audio_bytes(300, {100, 200, 9000});
    bin.insert(bin.end(), audio.begin(), audio.end());
    bin.insert(bin.end(), audio3.begin(), audio3.end());
    write("disc.bin", bin);
    // The lines end in CRLF, so the parser also has to cope with a carriage return after the last
    // word.
    write("disc.cue",
          "CATALOG 4006381333931\r\n"
          "FILE \"disc.bin\" BINARY\r\n"
          "  TRACK 01 MODE1/2352\r\n"
          "    INDEX 01 00:00:00\r\n"
          "  TRACK 02 AUDIO\r\n"
          "    FLAGS DCP\r\n"
          "    ISRC DEKVA9400001\r\n"
          "    INDEX 00 00:04:00\r\n"
          "    INDEX 01 00:06:00\r\n"
          "  TRACK 03 AUDIO\r\n"
          "    ISRC DEKVA9400002\r\n"
          "    INDEX 01 00:10:00\r\n");
    DiscPtr d = load_disc_image(path("disc.bin"));  // finds disc.cue
    const DiscLayout& l = d->layout();
    const std::string info =
        shell("cd-info --no-device-info --no-cddb --no-header --no-analyze -c " + path("disc.cue") +
              " 2>/dev/null");
    expect_layout_matches(l, cd_info_tracks(info));
    EXPECT_NE(std::string::npos, info.find("Media Catalog Number (MCN): " + l.mcn));
    // Fixes the value itself. The search above would succeed with an empty mcn as well, since it
    // would then look for the label alone.
    EXPECT_EQ("4006381333931", l.mcn);
    // cd-info does not print ISRCs; they are the sheet's.
    EXPECT_EQ("DEKVA9400001", l.track(2)->isrc);
    EXPECT_EQ("DEKVA9400002", l.track(3)->isrc);
    // Index 1 at 00:06:00 is block 450 and index 0 at 00:04:00 is block 300, which leaves 150.
    EXPECT_EQ(150, l.track(2)->pregap);
    EXPECT_EQ(kControlCopyPermitted, l.track(2)->control);
    // Block 449 is the last of the pregap, which belongs to track 2 but has index 0.
    EXPECT_EQ(0, d->subq(l.track(2)->start - 1).index);
    // Raw frames pass through unchanged, audio included.
    std::uint8_t frame[kFrameSize];
    // The first and last block of each stretch: data 0 to 299, pregap 300 to 449, track 2 from 450
    // to 749 and track 3 from 750 to 1049. An offset wrong by one block shows up at one of these
    // edges.
    for (std::int32_t lba : {0, 299, 300, 449, 450, 749, 750, 1049}) {
        ASSERT_TRUE(d->read_frame(lba, frame)) << lba;
        EXPECT_EQ(0, std::memcmp(frame, bin.data() + static_cast<std::size_t>(lba) * kFrameSize,
                                 kFrameSize))
            << lba;
    }
    EXPECT_FALSE(d->read_frame(1050, frame));
}

TEST_F(ImageTest, MultiFileCueWith2048ByteDataAndSessions) {
    // cd-info (libcdio 2.1) sizes MODE1/2048 files as if they held 2352-byte blocks and reads
    // only the first FILE, so the expected layout here is worked out by hand.
    std::vector<std::uint8_t> data(200 * 2048);
    for (int b = 0; b < 200; ++b) {
        synthetic_user_data(5, b, data.data() + b * 2048, 2048);
    }
    write("data.iso", data);
    write("one.raw", audio_bytes(300, {}));
    write("two.raw", audio_bytes(100, {300, 900, 8000}));
    // Track 1 fills 0 to 199. The 150 blocks of PREGAP come from no file, so track 2 starts at 350
    // and its 300 blocks end session 1 at 650. Session 2 starts 11400 blocks later at 12050, and
    // two.raw's 100 blocks put the lead-out at 12150.
    write("multi.cue",
          "REM SESSION 01\n"
          "FILE \"data.iso\" BINARY\n"
          "  TRACK 01 MODE1/2048\n"
          "    INDEX 01 00:00:00\n"
          "FILE \"one.raw\" BINARY\n"
          "  TRACK 02 AUDIO\n"
          "    PREGAP 00:02:00\n"
          "    INDEX 01 00:00:00\n"
          "REM SESSION 02\n"
          "FILE \"two.raw\" BINARY\n"
          "  TRACK 03 AUDIO\n"
          "    INDEX 01 00:00:00\n");
    DiscPtr d = load_disc_image(path("multi.cue"));
    const DiscLayout& l = d->layout();
    ASSERT_EQ(3u, l.tracks.size());
    ASSERT_EQ(2u, l.sessions.size());
    EXPECT_EQ(0x20, l.disc_type);
    EXPECT_EQ(200, l.tracks[0].length);
    EXPECT_EQ(350, l.tracks[1].start);
    EXPECT_EQ(150, l.tracks[1].pregap);
    EXPECT_EQ(650, l.sessions[0].leadout);
    EXPECT_EQ(650 + 11400, l.tracks[2].start);
    EXPECT_EQ(2, l.tracks[2].session);
    EXPECT_EQ(650 + 11400 + 100, l.leadout());
    std::uint8_t user[kUserSize], frame[kFrameSize], expect[kFrameSize];
    ASSERT_TRUE(d->read_user_data(123, user));
    EXPECT_EQ(0, std::memcmp(user, data.data() + 123 * 2048, kUserSize));
    ASSERT_TRUE(d->read_frame(123, frame));
    // The file holds only the 2048 user bytes, so the expected frame is encoded here with the same
    // address, 123.
    sector::encode_mode1(123, data.data() + 123 * 2048, expect);
    EXPECT_EQ(0, std::memcmp(frame, expect, kFrameSize));  // header, EDC and ECC synthesised
    ASSERT_TRUE(d->read_frame(300, frame));                // PREGAP: silence, not in the file
    EXPECT_EQ(std::vector<std::uint8_t>(kFrameSize, 0),
              std::vector<std::uint8_t>(frame, frame + kFrameSize));
    // Block 357 is block 7 of one.raw and not block 157: the pregap moves the track on the disc
    // but uses up nothing in the file.
    ASSERT_TRUE(d->read_frame(350 + 7, frame));
    synthetic_audio_block({}, 7, expect);
    EXPECT_EQ(0, std::memcmp(frame, expect, kFrameSize));
    ASSERT_TRUE(d->read_frame(l.tracks[2].start + 3, frame));
    synthetic_audio_block({300, 900, 8000}, 3, expect);
    EXPECT_EQ(0, std::memcmp(frame, expect, kFrameSize));
    EXPECT_FALSE(d->read_frame(700, frame));  // between the sessions
}

TEST_F(ImageTest, MotorolaCueFileHoldsBigEndianAudio) {
    const std::vector<std::uint8_t> le = audio_bytes(2, {});
    std::vector<std::uint8_t> be = le;
    for (std::size_t i = 0; i < be.size(); i += 2) {
        // Swaps the two bytes of each 16-bit sample. The size is a whole number of blocks and so
        // even, which keeps i + 1 in range.
        std::swap(be[i], be[i + 1]);
    }
    write("be.bin", be);
    write("be.cue", "FILE \"be.bin\" MOTOROLA\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n");
    DiscPtr d = load_disc_image(path("be.cue"));
    std::uint8_t frame[kFrameSize];
    ASSERT_TRUE(d->read_frame(1, frame));
    // Reads come back little-endian whatever the file's byte order, so the comparison is with the
    // unswapped buffer. Using block 1 also checks the offset into the file.
    EXPECT_EQ(0, std::memcmp(frame, le.data() + kFrameSize, kFrameSize));
}

TEST_F(ImageTest, CdrdaoTocMatchesCdrdao) {
    if (!have_tool("/usr/bin/cdrdao")) {
        GTEST_SKIP() << "cdrdao not installed";
    }
    // cd-info misplaces tracks of .toc files that use DATAFILE lengths or several files
    // (libcdio 2.1), so the reference here is cdrdao's own reading of the file.
    std::vector<std::uint8_t> data(300 * 2048);
    for (int b = 0; b < 300; ++b) {
        synthetic_user_data(9, b, data.data() + b * 2048, 2048);
    }
    write("data.bin", data);
    write("audio.raw", audio_bytes(500, {}));
    // Track 1 is 300 blocks. Track 2 has 150 blocks of silence, then 300 from the start of
    // audio.raw, so it starts at 450 and ends at 750. Track 3 takes 100 blocks from block 300 of
    // the same file; START makes the first 25 its pregap, so it starts at 775 and the lead-out is
    // 850. The // line and the nested CD_TEXT braces must not disturb any of this.
    write("disc.toc",
          "CD_ROM\n"
          "CATALOG \"4006381333931\"\n"
          "// data first\n"
          "TRACK MODE1\n"
          "DATAFILE \"data.bin\" 00:04:00\n"
          "TRACK AUDIO\n"
          "COPY\n"
          "ISRC \"DEKVA9400001\"\n"
          "CD_TEXT { LANGUAGE 0 { TITLE \"x\" } }\n"
          "PREGAP 00:02:00\n"
          "FILE \"audio.raw\" 0 00:04:00\n"
          "TRACK AUDIO\n"
          "ISRC \"DEKVA9400002\"\n"
          "FILE \"audio.raw\" 00:04:00 00:01:25\n"
          "START 00:00:25\n");
    DiscPtr d = load_disc_image(path("disc.toc"));
    const DiscLayout& l = d->layout();
    // The sheet names its data files without a directory, so cdrdao is run from the directory that
    // holds them.
    const std::string shown = shell("cd " + dir_.string() + " && cdrdao show-toc disc.toc 2>&1");
    const std::vector<std::int32_t> starts = numbers_after(shown, "START "),
                                    ends = numbers_after(shown, "END ");
    // ends.back() below is undefined on an empty vector, and the loop indexes starts up to 2, so
    // both sizes are asserted first.
    ASSERT_FALSE(ends.empty()) << shown;
    ASSERT_EQ(3u, l.tracks.size());
    ASSERT_EQ(3u, starts.size()) << shown;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(starts[i], l.tracks[i].start) << "track " << i + 1;
    }
    // The end of the last track is the lead-out.
    EXPECT_EQ(ends.back(), l.leadout());
    EXPECT_NE(std::string::npos, shown.find("CATALOG NUMBER: " + l.mcn));
    // cdrdao prints an ISRC in spaced groups, so its form is written out here and the compact form
    // is checked against the layout.
    EXPECT_NE(std::string::npos, shown.find("ISRC DE KVA 94 00001"));
    EXPECT_EQ("DEKVA9400001", l.track(2)->isrc);
    EXPECT_EQ("DEKVA9400002", l.track(3)->isrc);
    EXPECT_EQ(25, l.track(3)->pregap);
    EXPECT_EQ(kControlCopyPermitted, l.track(2)->control);
    std::uint8_t frame[kFrameSize], expect[kFrameSize];
    ASSERT_TRUE(d->read_frame(l.track(3)->start, frame));
    // Track 3 begins 300 blocks into audio.raw and index 1 comes 25 later, so its first block is
    // number 325 of the tone.
    synthetic_audio_block({}, 300 + 25, expect);
    EXPECT_EQ(0, std::memcmp(frame, expect, kFrameSize));
}

TEST_F(ImageTest, NeroImagesOfEveryLayout) {
    // Track 1: 20 mode 1 blocks; track 2: audio with its 2 s pregap in the file (disc-at-once),
    // an ISRC and the copy flag; then a second session with a mode 2 (2336-byte) track.
    using test::NeroTrack;
    std::vector<std::uint8_t> user(20 * 2048), mode2(10 * 2336);
    for (int b = 0; b < 20; ++b) {
        synthetic_user_data(3, b, user.data() + b * 2048, 2048);
    }
    for (std::size_t i = 0; i < mode2.size(); ++i) {
        // The pattern repeats every 256 bytes, and 2336 is not a multiple of that. Neighbouring
        // blocks therefore differ, and a read one block off is noticed.
        mode2[i] = static_cast<std::uint8_t>(i * 7);
    }
    const std::vector<std::uint8_t> audio = audio_bytes(40, {330, 550, 9000});
    struct Case {
        test::NeroVersion version;
        test::NeroWrite write;
        bool two_sessions;
    };
    // All four pairings of version and write method are covered; the second session is added to
    // two of them, one for each version and one for each method.
    for (const Case& c : {Case{test::NeroVersion::V2, test::NeroWrite::DiscAtOnce, false},
                          Case{test::NeroVersion::V1, test::NeroWrite::DiscAtOnce, true},
                          Case{test::NeroVersion::V2, test::NeroWrite::TrackAtOnce, true},
                          Case{test::NeroVersion::V1, test::NeroWrite::TrackAtOnce, false}}) {
        const bool dao = c.write == test::NeroWrite::DiscAtOnce;
        SCOPED_TRACE(std::string(c.version == test::NeroVersion::V2 ? "v2 " : "v1 ") +
                     (dao ? "DAO" : "TAO") + (c.two_sessions ? ", two sessions" : ""));
        NeroTrack data{0x00, 2048, {}, user, "", 0x4};
        NeroTrack tone{0x07, 2352, {}, audio, "DEKVA9400001", 0x2};
        if (dao) {
            // These 150 blocks go into the file itself, between the data track and the tone. That
            // is why track 2 starts at 170 disc-at-once and at 20 track-at-once, where no pregap
            // is given.
            tone.pregap.assign(150 * kFrameSize, 0);
        }
        std::vector<std::vector<NeroTrack>> sessions = {{data, tone}};
        if (c.two_sessions) {
            sessions.push_back({NeroTrack{0x03, 2336, {}, mode2, "", 0x4}});
        }
        // The same file name serves every case. The disc from the previous round was released at
        // the end of that round, before this write.
        write("disc.nrg", test::make_nero(sessions, c.version, c.write, "4006381333931").bytes());
        DiscPtr d = load_disc_image(path("disc.nrg"));
        const DiscLayout& l = d->layout();
        ASSERT_EQ(c.two_sessions ? 3u : 2u, l.tracks.size());
        ASSERT_EQ(c.two_sessions ? 2u : 1u, l.sessions.size());
        const Track& t2 = l.tracks[1];
        EXPECT_EQ(0, l.tracks[0].start);
        EXPECT_EQ(20, l.tracks[0].length);
        EXPECT_EQ(TrackMode::Audio, t2.mode);
        EXPECT_EQ(dao ? 170 : 20, t2.start);
        EXPECT_EQ(dao ? 150 : 0, t2.pregap);
        EXPECT_EQ(40, t2.length);
        // Gives 210 disc-at-once and 60 track-at-once.
        EXPECT_EQ(t2.start + 40, l.sessions[0].leadout);
        // Catalogue number, ISRC and flags travel in the disc-at-once chunks only.
        EXPECT_EQ(dao ? "4006381333931" : "", l.mcn);
        EXPECT_EQ(dao ? "DEKVA9400001" : "", t2.isrc);
        EXPECT_EQ(dao ? kControlCopyPermitted : 0, t2.control);
        std::uint8_t got[kFrameSize], want[kFrameSize];
        ASSERT_TRUE(d->read_user_data(7, got));
        EXPECT_EQ(0, std::memcmp(got, user.data() + 7 * 2048, 2048));
        ASSERT_TRUE(d->read_frame(t2.start + 39, got));
        EXPECT_EQ(0, std::memcmp(got, audio.data() + 39 * kFrameSize, kFrameSize));
        if (dao) {
            ASSERT_TRUE(d->read_frame(t2.start - 1, got));  // pregap, from the file
            EXPECT_EQ(std::vector<std::uint8_t>(kFrameSize, 0),
                      std::vector<std::uint8_t>(got, got + kFrameSize));
        }
        if (c.two_sessions) {
            const Track& t3 = l.tracks[2];
            EXPECT_EQ(2, t3.session);
            EXPECT_EQ(TrackMode::Mode2Form1, t3.mode);
            EXPECT_EQ(l.sessions[0].leadout + kSecondSessionGap, t3.start);
            EXPECT_EQ(0x20, l.disc_type);
            ASSERT_TRUE(d->read_frame(t3.start + 4, got));
            // A 2336-byte block is a frame without its first 16 bytes, the 12 of sync and 4 of
            // header. The expected frame is those 16 rebuilt for this address with mode 2, then
            // the file's bytes unchanged.
            sector::write_sync(want);
            sector::write_header(want, t3.start + 4, 2);
            std::memcpy(want + 16, mode2.data() + 4 * 2336, 2336);
            EXPECT_EQ(0, std::memcmp(got, want, kFrameSize));
        }
        EXPECT_FALSE(d->read_frame(l.leadout(), got));
        if (dao && !c.two_sessions && have_tool("/usr/bin/cd-info")) {
            // libcdio reads the positions of a version 2 disc-at-once image as we do (it
            // misplaces version 1 and track-at-once ones, and calls track 2 data).
            const auto listed = cd_info_tracks(
                shell("cd-info --no-device-info --no-cddb --no-header --no-analyze --nrg-file " +
                      path("disc.nrg") + " 2>/dev/null"));
            // Two tracks and the lead-out row. Only positions are compared.
            ASSERT_EQ(3u, listed.size());
            EXPECT_EQ(0, listed[0].lsn);
            EXPECT_EQ(t2.start, listed[1].lsn);
            EXPECT_EQ(l.leadout(), listed[2].lsn);
        }
    }
}

TEST_F(ImageTest, BadInputNamesTheFileAndTheProblem) {
    write("empty.iso", std::string());
    // One whole 2048-byte block and a single byte more.
    write("short.iso", std::string(2049, 'x'));
    write("six.bin", std::string(6 * 2352, '\0'));
    write("garbage.cue", "FILE \"six.bin\" BINARY\n  TRACK 01 AUDIO\n  WOBBLE 7\n");
    write("noquote.cue", "FILE \"six.bin BINARY\n");
    // The second track starts at frame 10, past the end of a 6-block file.
    write("short.cue",
          "FILE \"six.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"
          " TRACK 02 AUDIO\n INDEX 01 00:00:10\n");
    write("order.cue", "FILE \"six.bin\" BINARY\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n");
    write("index.cue",
          "FILE \"six.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:03\n"
          " TRACK 02 AUDIO\n INDEX 01 00:00:01\n");
    write("nobin.cue", "FILE \"gone.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n");
    std::string many = "FILE \"six.bin\" BINARY\n";
    for (int t = 1; t <= 100; ++t) {
        char line[64];
        std::snprintf(line, sizeof line, " TRACK %02d AUDIO\n INDEX 01 00:00:00\n", t);
        many += line;
    }
    write("many.cue", many);
    // Asks for 10 blocks where six.bin has 6.
    write("bad.toc", "CD_DA\nTRACK AUDIO\nFILE \"six.bin\" 0 00:00:10\n");
    write("junk.nrg", std::string(4096, 'j'));
    write("x.bin", std::string(2352, '\0'));
    struct Case {
        const char* file;
        const char* problem;
    };
    // missing.iso and a.mp3 are deliberately not created. The first has to report the system's
    // error; the second has to be refused for its extension, before its absence matters.
    for (const Case& c :
         {Case{"missing.iso", "No such file"}, Case{"empty.iso", "empty"},
          Case{"short.iso", "truncated"}, Case{"garbage.cue", "line 3: unknown command 'WOBBLE'"},
          Case{"noquote.cue", "line 1: unterminated"},
          Case{"short.cue", "shorter than the sheet says"}, Case{"order.cue", "out of order"},
          Case{"index.cue", "before the index before it"}, Case{"nobin.cue", "cannot open"},
          Case{"many.cue", "line 200: bad track number '100'"},
          Case{"bad.toc", "shorter than the sheet says"}, Case{"junk.nrg", "not a Nero image"},
          Case{"x.bin", "needs its .cue"}, Case{"a.mp3", "unknown image kind"}}) {
        SCOPED_TRACE(c.file);
        try {
            load_disc_image(path(c.file));
            ADD_FAILURE() << "loaded";
        } catch (const DiscImageError& e) {
            const std::string what = e.what();
            // The path may stand anywhere in the message here, not necessarily at the start.
            EXPECT_NE(std::string::npos, what.find(path(c.file))) << what;
            EXPECT_NE(std::string::npos, what.find(c.problem)) << what;
        }
    }
}

long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the 6 characters of "VmRSS:"; stol passes over the blanks and stops before the
            // unit. A result of -1 means the line was not found, which the caller's check for a
            // positive value turns into a failure.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

TEST_F(ImageTest, WholeDiscReadKeepsMemoryFlat) {
    // A 64 MiB image (sparse, so it costs no disk) read block by block: resident memory must
    // not grow with it. The loader reads each block from the file when asked.
    constexpr std::int32_t kBlocks = 32768;
    { std::ofstream(path("big.iso"), std::ios::binary); }
    fs::resize_file(path("big.iso"), static_cast<std::uintmax_t>(kBlocks) * 2048);
    DiscPtr d = load_disc_image(path("big.iso"));
    // Confirms that the loader sees all 32768 blocks; a shorter layout would make the loop's reads
    // fail.
    ASSERT_EQ(kBlocks, d->layout().leadout());
    std::uint8_t user[kUserSize];
    // One read before measuring, so that memory set up on first use counts in the starting figure
    // and not as growth.
    ASSERT_TRUE(d->read_user_data(0, user));
    const long before = resident_kib();
    for (std::int32_t b = 0; b < kBlocks; ++b) {
        ASSERT_TRUE(d->read_user_data(b, user));
    }
    const long after = resident_kib();
    ASSERT_GT(before, 0);
    // The allowance is 8 MiB, an eighth of the image. It leaves room for ordinary allocator noise,
    // while keeping the blocks in memory would add about 64 MiB.
    EXPECT_LT(after - before, 8 * 1024)
        << "resident memory grew from " << before << " to " << after << " KiB";
}

}  // namespace
}  // namespace kova::devices
