// `kova toc --json` against what cd-info (libcdio) and isoinfo say about images made here.
// libcdio 2.1 mis-reads MODE1/2048 cue sheets, several FILEs and DATAFILE lengths (see
// docs/discs.md), so the cue sheet is a raw single-file one and the toc file single-file audio.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "devices/sector.h"
#include "devices/synthetic_disc.h"
#include "tests/cli/kova_run.h"

namespace kova::test {
namespace {

using nlohmann::json;

// One line of the listing. The lead-out is an entry too, with type "leadout", and is expected
// last.
struct Listed {
    int track;
    std::int32_t lsn;
    std::string type;
};

// cd-info's track list: "  2: 00:08:00  000450 audio ..." and "170: ... leadout".
std::vector<Listed> cd_info_tracks(const std::string& out) {
    std::vector<Listed> v;
    for (const std::string& line : lines_of(out)) {
        int track = 0, m = 0, s = 0, f = 0, lsn = 0;
        char type[16] = {};
        // Only lines that fill all six fields are kept, which drops headings and other text. The
        // time is parsed just to reach the block number after it. %15s leaves room for the
        // terminator in type[16].
        if (std::sscanf(line.c_str(), " %d: %d:%d:%d %d %15s", &track, &m, &s, &f, &lsn, type) == 6)
            v.push_back({track, lsn, type});
    }
    return v;
}

// Makes raw audio of 2352 bytes a block. The block index passed to the generator restarts at 0
// with each call, so each track's sound starts from its own beginning.
std::string audio(std::int32_t blocks, devices::Tone tone) {
    std::string b(static_cast<std::size_t>(blocks) * 2352, '\0');
    for (std::int32_t i = 0; i < blocks; ++i)
        devices::synthetic_audio_block(tone, i,
                                       reinterpret_cast<std::uint8_t*>(b.data()) + i * 2352);
    return b;
}

class Toc : public KovaTest {
  protected:
    // The image name may be relative because kova() runs in the scratch directory. A failed run is
    // only recorded here; output that is not JSON then makes parse throw, which ends the test.
    json toc(const std::string& image) {
        KovaRun r = kova("--json --image " + image + " toc");
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    }
    // The listing must have one entry more than our tracks, for the lead-out. That size check
    // comes first because the loop indexes both lists together and back() needs at least one
    // entry.
    void expect_same(const json& ours, const std::vector<Listed>& listed) {
        ASSERT_EQ(ours["tracks"].size() + 1, listed.size());
        for (std::size_t i = 0; i < ours["tracks"].size(); ++i) {
            const json& t = ours["tracks"][i];
            SCOPED_TRACE(t.dump());
            EXPECT_EQ(t["track"], listed[i].track);
            EXPECT_EQ(t["lba"], listed[i].lsn);
            EXPECT_EQ(t["type"], listed[i].type);
        }
        EXPECT_EQ(listed.back().type, "leadout");
        EXPECT_EQ(ours["leadout"]["lba"], listed.back().lsn);
    }
};

TEST_F(Toc, RawCueSheetWithAudioAgreesWithCdInfo) {
    if (!have_tool("/usr/bin/cd-info") || !have_tool("/usr/bin/genisoimage"))
        GTEST_SKIP() << "cd-info/genisoimage not installed";
    std::filesystem::create_directories(dir_ / "root");
    write("root/A.TXT", "a file\n");
    shell("genisoimage -quiet -o " + path("a.iso") + " " + path("root") + " 2>&1");
    std::string iso = slurp(path("a.iso"));
    // Brings the file system to exactly 300 blocks, 4 seconds at 75 blocks a second, so the data
    // ends where the sheet puts INDEX 00 of track 2 (00:04:00).
    iso.resize(300 * 2048);
    std::string bin(300 * 2352, '\0');
    // Each 2048-byte block is wrapped into a full 2352-byte sector carrying its own block number,
    // since the sheet declares MODE1/2352.
    for (int b = 0; b < 300; ++b)
        devices::sector::encode_mode1(b,
                                      reinterpret_cast<const std::uint8_t*>(iso.data()) + b * 2048,
                                      reinterpret_cast<std::uint8_t*>(bin.data()) + b * 2352);
    // The lengths follow the sheet: 300 + 450 = 750 blocks is 00:10:00, where track 3 starts, and
    // 300 more give 1050, or 00:14:00, for track 4. The last 200 put the lead-out at 1250.
    // Changing a length here means changing the sheet as well.
    bin += audio(450, {}) + audio(300, {100, 200, 9000}) + audio(200, {300, 500, 9000});
    write("disc.bin", bin);
    write("disc.cue",
          "FILE \"disc.bin\" BINARY\n"
          "  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
          "  TRACK 02 AUDIO\n    INDEX 00 00:04:00\n    INDEX 01 00:06:00\n"
          "  TRACK 03 AUDIO\n    INDEX 01 00:10:00\n"
          "  TRACK 04 AUDIO\n    INDEX 01 00:14:00\n");
    const json ours = toc("disc.cue");
    expect_same(ours, cd_info_tracks(
                          shell("cd-info --no-device-info --no-cddb --no-header --no-analyze -c " +
                                path("disc.cue") + " 2>/dev/null")));
    EXPECT_EQ(ours["tracks"][0]["control"], 4);
    // INDEX 01 at 00:06:00 is block 450. Disc time runs 150 blocks ahead of the block address, so
    // 600 / 75 gives 8 seconds.
    EXPECT_EQ(ours["tracks"][1]["msf"], "00:08:00");
}

TEST_F(Toc, CdrdaoTocAgreesWithCdInfo) {
    if (!have_tool("/usr/bin/cd-info"))
        GTEST_SKIP() << "cd-info not installed";
    // The three lengths in the toc file, 300 + 225 + 275 blocks, use up the 800 exactly. The
    // tracks start at 0, 300 and 525, and the lead-out is at 800.
    write("a.raw", audio(800, {}));
    write("a.toc",
          "CD_DA\n"
          "TRACK AUDIO\nFILE \"a.raw\" 0 00:04:00\n"
          "TRACK AUDIO\nFILE \"a.raw\" 00:04:00 00:03:00\n"
          "TRACK AUDIO\nFILE \"a.raw\" 00:07:00 00:03:50\n");
    // cd-info finds the toc file's FILEs from its working directory.
    expect_same(toc("a.toc"),
                cd_info_tracks(shell("cd " + dir_.string() +
                                     " && cd-info --no-device-info --no-cddb --no-header "
                                     "--no-analyze --toc-file a.toc 2>/dev/null")));
}

TEST_F(Toc, IsoAgreesWithIsoinfo) {
    // cd-info cannot open a plain .iso; isoinfo's volume size is where the lead-out must be.
    if (!have_tool("/usr/bin/xorriso") || !have_tool("/usr/bin/isoinfo"))
        GTEST_SKIP() << "xorriso/isoinfo not installed";
    std::filesystem::create_directories(dir_ / "root");
    // The file's contents do not matter; it gives the volume some size, which is then read back
    // from isoinfo instead of being fixed here.
    write("root/A.TXT", std::string(100000, 'a'));
    shell("xorriso -as mkisofs -quiet -o " + path("x.iso") + " " + path("root") + " 2>&1");
    const json ours = toc("x.iso");
    ASSERT_EQ(ours["tracks"].size(), 1u);
    EXPECT_EQ(ours["tracks"][0]["type"], "data");
    EXPECT_EQ(ours["tracks"][0]["lba"], 0);
    const std::string info = shell("isoinfo -d -i " + path("x.iso"));
    const auto at = info.find("Volume size is: ");
    ASSERT_NE(at, std::string::npos) << info;
    // The label found above is 16 characters long, so the number starts right after it, and stoi
    // stops at the end of the digits.
    EXPECT_EQ(ours["leadout"]["lba"], std::stoi(info.substr(at + 16)));
}

TEST_F(Toc, SessionsAndMsfForm) {
    KovaRun r = kova("--json toc --msf --sessions");
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    // The time form is given beside the block address, not in its place: (1050 + 150) / 75 = 16
    // seconds. The lead-out at 21 seconds is likewise block 1425.
    EXPECT_EQ(j["tracks"][3]["msf"], "00:16:00");
    EXPECT_EQ(j["tracks"][3]["lba"], 1050);
    EXPECT_EQ(j["leadout"]["msf"], "00:21:00");
    EXPECT_EQ(j["sessions"]["first"], 1);
    EXPECT_EQ(j["sessions"]["last"], 1);
    EXPECT_EQ(j["sessions"]["last_session_first_track"], 1);
}

}  // namespace
}  // namespace kova::test
