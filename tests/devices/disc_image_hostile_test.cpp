// Hostile image files: broken Nero chunk lists, addresses and lengths no disc can hold, FIFOs
// and other non-regular files where an image or a sheet's FILE is expected, NUL bytes in
// names. Each is refused promptly with a message naming the file and the problem; nothing
// hangs, crashes or loads with absurd sizes. And a block an image no longer holds is a failed
// read in every format.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "devices/disc.h"
#include "devices/image_disc.h"
#include "tests/devices/nero_image.h"
#include "tests/support/scratch_dir.h"

namespace kova::devices {
namespace {

namespace fs = std::filesystem;
using test::NeroImage;
using test::NeroTrack;
using test::NeroVersion;
using test::NeroWrite;
using test::set_be;

// Writes one malformed image or sheet after another into a scratch directory, loads it with
// load_disc_image and checks the text of the DiscImageError that comes back. Most Nero cases start
// from the valid image small_nero builds and damage one thing in it, either in the chunk structure
// before it is serialised or in the finished bytes, so the refusal can be tied to that change.
// Sheets are plain text and oversized files are sparse. A second test loads good images, shortens
// their data afterwards and checks which reads still succeed.
class HostileImages : public test::ScratchTest {
  protected:
    // The inner braces destroy the stream, which creates and closes an empty file before
    // resize_file extends it. The added length is a hole, so a file of several TiB takes almost no
    // disk where the file system supports sparse files.
    void sparse(const std::string& name, std::uintmax_t size) const {
        { std::ofstream(path(name), std::ios::binary); }
        fs::resize_file(path(name), size);
    }
    // ASSERT_EQ returns from this helper only, so the caller carries on even when mkfifo fails.
    // mkfifo refuses a name that already exists, so each FIFO made within one test needs its own
    // name.
    void fifo(const std::string& name) const { ASSERT_EQ(0, mkfifo(path(name).c_str(), 0600)); }
};

// A small valid image: 4 mode 1 blocks and 4 audio blocks, disc-at-once, version 2.
NeroImage small_nero(NeroVersion v = NeroVersion::V2) {
    // Track data sits at the front of the file: 4 * 2048 = 8192 bytes for track 1, then 4 * 2352 =
    // 9408 bytes for track 2, ending at byte 17600. The cases that overwrite offsets depend on
    // these positions, so changing the block counts means reworking them.
    return test::make_nero(
        {{NeroTrack{0x00, 2048, {}, std::vector<std::uint8_t>(4 * 2048, 1), "", 0x4},
          NeroTrack{0x07, 2352, {}, std::vector<std::uint8_t>(4 * 2352, 2), "", 0x0}}},
        v, NeroWrite::DiscAtOnce);
}

// Offset in a DAOX payload of track `k`'s entry (22-byte header, 42 bytes a track).
std::size_t daox_entry(std::size_t k) {
    // Entry 0 starts at byte 22 and entry 1 at byte 64. Within a version 2 entry the cases patch
    // the 2-byte block size at +12, the mode byte at +14 and the 8-byte file offsets at +18 and
    // +34.
    return 22 + 42 * k;
}

// A string literal with the NUL bytes inside it.
template <std::size_t N>
std::string with_nuls(const char (&s)[N]) {
    // N counts the literal's closing NUL, so N - 1 keeps the inner ones and drops that one.
    // Building the string from a bare pointer would stop at the first inner NUL and the case would
    // test nothing.
    return std::string(s, N - 1);
}

TEST_F(HostileImages, RefusedWithTheFileAndTheProblem) {
    alarm(120);  // a loader that blocks on a FIFO fails the test instead of hanging the suite
    const std::string six_blocks(6 * 2352, '\0');
    // The sheet cases share this one good data file of 6 blocks, so it has to exist before the
    // first of them is loaded.
    write("six.bin", six_blocks);
    struct Case {
        const char* file;
        std::function<void()> make;
        std::string problem;
    };
    // Returns a closure that edits the image's chunks before bytes() serialises them. The closure
    // runs after this call has returned, so it captures name and change by value; a reference to
    // either parameter would dangle.
    auto nero = [&](const char* name, const std::function<void(NeroImage&)>& change) {
        return [=, this] {
            NeroImage img = small_nero();
            change(img);
            write(name, img.bytes());
        };
    };
    // The counterpart for damage the chunk structure cannot express: change gets the serialised
    // file, footer included, and may overwrite or cut bytes anywhere in it.
    auto nero_bytes = [&](const char* name,
                          const std::function<void(std::vector<std::uint8_t>&)>& change) {
        return [=, this] {
            std::vector<std::uint8_t> b = small_nero().bytes();
            change(b);
            write(name, b);
        };
    };
    auto text = [&](const char* name, std::string body) {
        return [=, this] { write(name, body); };
    };
    // One silence of 99:00:00 is 99 * 60 * 75 = 445500 blocks, under the 449999 of 99:59:74. The
    // second brings the track to 891000, the figure in the expected message, so the limit has to
    // be applied to the running sum and not just to each command.
    std::string many_silences = "CD_DA\nTRACK AUDIO\n";
    for (int i = 0; i < 6; ++i) {
        many_silences += "SILENCE 99:00:00\n";
    }
    // Each pregap of 40:00:00 is a legal length of 180000 blocks. Two make 360000 and still fit,
    // but the third makes 540000, past 449999, so only a check on the accumulated position can
    // refuse this sheet.
    std::string long_gaps = "FILE \"six.bin\" BINARY\n";
    for (int t = 1; t <= 3; ++t) {
        long_gaps += " TRACK 0" + std::to_string(t) +
                     " AUDIO\n PREGAP 40:00:00\n INDEX 01 00:00:0" + std::to_string(t) + "\n";
    }
    // Building the table creates no files; each make runs later, in the loop. A version 2 file
    // ends in a 12-byte footer whose last 8 bytes hold the big-endian position of the chunk list:
    // nofooter.nrg drops all 12, while far.nrg and intodata.nrg rewrite the 8. Expected figures
    // follow from the input: 999999840 samples at 588 a block are 1700680 blocks.
    const Case cases[] = {
        // Nero chunk lists that do not fit the file.
        {"empty.nrg", text("empty.nrg", ""), "the image is empty"},
        {"tiny.nrg", text("tiny.nrg", "NER5"), "no NER5 or NERO footer"},
        {"junk.nrg", text("junk.nrg", std::string(4096, 'j')), "no NER5 or NERO footer"},
        {"nofooter.nrg",
         nero_bytes("nofooter.nrg", [](auto& b) { b.erase(b.end() - 12, b.end()); }),
         "no NER5 or NERO footer"},
        {"far.nrg", nero_bytes("far.nrg", [](auto& b) { set_be(b, b.size() - 8, 1ull << 40, 8); }),
         "the footer points at byte 1099511627776"},
        {"intodata.nrg", nero_bytes("intodata.nrg", [](auto& b) { set_be(b, b.size() - 8, 0, 8); }),
         "bad chunk id at byte 0"},
        {"bigchunk.nrg",
         nero("bigchunk.nrg", [](NeroImage& n) { n.chunk("DAOX").claimed_size = 0xFFFFFFFF; }),
         "claims 4294967295 bytes"},
        {"noend.nrg", nero("noend.nrg", [](NeroImage& n) { n.chunks.pop_back(); }),
         "no END! chunk"},
        {"count.nrg", nero("count.nrg", [](NeroImage& n) { n.chunk("DAOX").payload[21] = 5; }),
         "5 tracks take"},
        {"first.nrg", nero("first.nrg", [](NeroImage& n) { n.chunk("DAOX").payload[20] = 2; }),
         "track 1 should come next"},
        {"pastdata.nrg",
         nero("pastdata.nrg",
              [](NeroImage& n) {
                  // The field at +34 is where track 2's data ends. The value is still positive as
                  // a signed 64-bit number, so it has to be caught by comparison with the real end
                  // of the data and not as a negative.
                  set_be(n.chunk("DAOX").payload, daox_entry(1) + 34, 1ull << 62, 8);
              }),
         "runs past the image's data"},
        {"reversed.nrg",
         nero("reversed.nrg",
              [](NeroImage& n) {
                  // Moves the track's first offset to byte 1048576, beyond its own end at 17600.
                  set_be(n.chunk("DAOX").payload, daox_entry(1) + 18, 1ull << 20, 8);
              }),
         "offsets are out of order"},
        {"partial.nrg",
         nero("partial.nrg",
              [](NeroImage& n) {
                  auto& p = n.chunk("DAOX").payload;
                  // Ends track 2 at byte 17599 instead of 17600. The offsets stay in order and
                  // inside the data, but 17599 - 8192 = 9407 bytes is 3 whole blocks and 2351
                  // bytes over.
                  set_be(p, daox_entry(1) + 34, 4 * 2048 + 4 * 2352 - 1, 8);
              }),
         "not a whole number of 2352-byte blocks"},
        // A 4 KB version 1 file whose one track claims 448,099 blocks.
        {"absurd.nrg",
         [&] {
             NeroImage img = test::make_nero(
                 {{NeroTrack{0x07, 2352, {}, std::vector<std::uint8_t>(2352, 3), "", 0}}},
                 NeroVersion::V1, NeroWrite::DiscAtOnce);
             // Version 1 entries hold 4-byte offsets, which puts the end of the track at +26.
             // 448099 * 2352 = 1053928848 fits in 4 bytes, is a whole number of blocks and is
             // under the 449999-block limit, so only a comparison with the file's real size
             // exposes it.
             set_be(img.chunk("DAOI").payload, 22 + 26, 448099ull * 2352, 4);
             write("absurd.nrg", img.bytes());
         },
         "runs past the image's data"},
        {"sinf.nrg",
         nero("sinf.nrg", [](NeroImage& n) { set_be(n.chunk("SINF").payload, 0, 3, 4); }),
         "counts 3 tracks in session 1"},
        {"subchannel.nrg",
         nero("subchannel.nrg",
              [](NeroImage& n) { n.chunk("DAOX").payload[daox_entry(1) + 14] = 0x10; }),
         "sub-channel data are not supported"},
        {"mode.nrg",
         nero("mode.nrg", [](NeroImage& n) { n.chunk("DAOX").payload[daox_entry(0) + 14] = 0x42; }),
         "unknown track mode 0x42"},
        {"size.nrg",
         nero("size.nrg",
              [](NeroImage& n) { set_be(n.chunk("DAOX").payload, daox_entry(1) + 12, 2048, 2); }),
         "2048-byte blocks do not fit its mode 0x07"},
        {"cuebcd.nrg", nero("cuebcd.nrg", [](NeroImage& n) { n.chunk("CUEX").payload[9] = 0x1F; }),
         "not BCD"},
        {"etn.nrg",
         [&] {
             NeroImage img = test::make_nero(
                 {{NeroTrack{0x00, 2048, {}, std::vector<std::uint8_t>(2048, 1), "", 4}}},
                 NeroVersion::V2, NeroWrite::TrackAtOnce);
             // One track written track-at-once gives one 32-byte entry; the extra byte makes the
             // payload 33.
             img.chunk("ETN2").payload.push_back(0);
             write("etn.nrg", img.bytes());
         },
         "not a whole number of 32-byte track entries"},
        {"notracks.nrg",
         nero("notracks.nrg",
              [](NeroImage& n) { n.chunks.erase(n.chunks.begin(), n.chunks.end() - 2); }),
         "describes no tracks"},
        {"chunks.nrg",
         nero("chunks.nrg",
              [](NeroImage& n) {
                  // The added chunks are well formed and go in front, so the limit on the count is
                  // reached before the chunks that describe the disc.
                  n.chunks.insert(n.chunks.begin(), 1100, test::NeroChunk{"MTYP", {0, 0, 0, 1}});
              }),
         "more than 1024 chunks"},
        {"hugepayload.nrg",
         nero("hugepayload.nrg", [](NeroImage& n) { n.chunk("CUEX").payload.resize(128 << 10); }),
         "too large for this chunk"},
        // Addresses and lengths past 99:59:74.
        {"index.cue",
         text("index.cue", "FILE \"six.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 30000000:00:00\n"),
         "line 3: bad INDEX '01 30000000:00:00' (MM:SS:FF, at most 99:59:74)"},
        {"pregap.cue",
         text("pregap.cue",
              "FILE \"six.bin\" BINARY\n TRACK 01 AUDIO\n PREGAP 57266230:00:00\n INDEX 01 "
              "00:00:00\n"),
         "line 3: bad PREGAP length '57266230:00:00'"},
        {"postgap.cue",
         text("postgap.cue",
              "FILE \"six.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n POSTGAP 100:00:00\n"),
         "line 4: bad POSTGAP length"},
        {"gaps.cue", text("gaps.cue", long_gaps), "longer than 99:59:74"},
        {"silence.toc", text("silence.toc", "CD_DA\nTRACK AUDIO\nSILENCE 999999840\n"),
         "'999999840' samples is 1700680 blocks, more than a disc holds"},
        {"silences.toc", text("silences.toc", many_silences),
         "track 1 is 891000 blocks, more than a disc holds"},
        {"length.toc", text("length.toc", "CD_DA\nTRACK AUDIO\nFILE \"six.bin\" 0 999999840\n"),
         "more than a disc holds"},
        {"big.iso", [&] { sparse("big.iso", 4ull << 40); },
         "is 2147483648 blocks, more than a disc holds"},
        {"bigger.iso", [&] { sparse("bigger.iso", (8ull << 40) + 10 * 2048); },
         "is 4294967306 blocks, more than a disc holds"},
        {"bigbin.cue",
         [&] {
             // 4 TiB in 2048-byte blocks is 2147483648, one more than a signed 32-bit block number
             // can hold. bigger.iso goes further: its 4294967306 blocks would pass for a 10-block
             // disc if cut to 32 bits.
             sparse("big.bin", 4ull << 40);
             write("bigbin.cue",
                   "FILE \"big.bin\" BINARY\n TRACK 01 MODE1/2048\n INDEX 01 00:00:00\n");
         },
         "more than a disc holds"},
        // NUL bytes in names.
        {"nul.cue",
         text("nul.cue",
              with_nuls("FILE \"six.bin\0.x\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n")),
         "NUL byte"},
        {"nul.toc", text("nul.toc", with_nuls("CD_DA\nTRACK AUDIO\nFILE \"six.bin\0z\" 0\n")),
         "NUL byte"},
        // Files that are not regular files: a FIFO would block the open until a writer came.
        {"fifo.iso", [&] { fifo("fifo.iso"); }, "not a regular file"},
        {"fifo.cue", [&] { fifo("fifo.cue"); }, "not a regular file"},
        {"fifo.toc", [&] { fifo("fifo.toc"); }, "not a regular file"},
        {"fifo.nrg", [&] { fifo("fifo.nrg"); }, "not a regular file"},
        {"fifofile.cue",
         [&] {
             // The message is expected to begin with the sheet's path, like the others, and also
             // to quote the path of the FILE at fault.
             fifo("fifo.bin");
             write("fifofile.cue",
                   "FILE \"fifo.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n");
         },
         "'" + path("fifo.bin") + "' is not a regular file"},
        {"fifodata.toc",
         [&] {
             // A second name is needed because fifo.bin from the case before is still in the
             // directory.
             fifo("fifo2.bin");
             write("fifodata.toc", "CD_ROM\nTRACK MODE1\nDATAFILE \"fifo2.bin\"\n");
         },
         "is not a regular file"},
        {"zero.cue",
         text("zero.cue", "FILE \"/dev/zero\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n"),
         "'/dev/zero' is not a regular file"},
        {"dir.iso", [&] { fs::create_directory(path("dir.iso")); }, "not a regular file"},
        {"huge.cue", [&] { sparse("huge.cue", 64ull << 20); }, "too large for a sheet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        c.make();
        // Only DiscImageError counts as a refusal. Any other exception leaves the loop and fails
        // the test.
        try {
            DiscPtr d = load_disc_image(path(c.file));
            ADD_FAILURE() << "loaded, lead-out " << d->layout().leadout();
        } catch (const DiscImageError& e) {
            const std::string what = e.what();
            // rfind with position 0 can match only at the start, so this requires the message to
            // begin with the path.
            EXPECT_EQ(0u, what.rfind(path(c.file), 0)) << what;
            EXPECT_NE(std::string::npos, what.find(c.problem)) << what;
        }
    }
    // Cancels the pending alarm, which would otherwise kill the process during a later test.
    alarm(0);
}

TEST_F(HostileImages, ABlockTheFileNoLongerHoldsIsAFailedRead) {
    // Each format loaded, then its file cut to half: the blocks past the cut are unreadable,
    // not zeros; those before it still read.
    write("d.iso", std::vector<std::uint8_t>(40 * 2048, 0x5A));
    write("d.bin", std::vector<std::uint8_t>(40 * 2352, 0x5A));
    write("d.cue", "FILE \"d.bin\" BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n");
    write("t.bin", std::vector<std::uint8_t>(40 * 2048, 0x5A));
    write("d.toc", "CD_ROM\nTRACK MODE1\nDATAFILE \"t.bin\"\n");
    // The chunk list and footer follow the 40 data blocks, so cutting d.nrg to 20 blocks removes
    // them too. Block 19 must still read, which means reads have to work from the layout taken at
    // load time.
    NeroImage n = test::make_nero(
        {{NeroTrack{0x00, 2048, {}, std::vector<std::uint8_t>(40 * 2048, 0x5A), "", 4}}},
        NeroVersion::V2, NeroWrite::DiscAtOnce);
    write("d.nrg", n.bytes());
    struct Case {
        const char* image;
        const char* data;
        std::uintmax_t cut;
    };
    for (const Case& c : {Case{"d.iso", "d.iso", 20 * 2048}, Case{"d.cue", "d.bin", 20 * 2352},
                          Case{"d.toc", "t.bin", 20 * 2048}, Case{"d.nrg", "d.nrg", 20 * 2048}}) {
        SCOPED_TRACE(c.image);
        DiscPtr d = load_disc_image(path(c.image));
        ASSERT_EQ(40, d->layout().leadout());
        // The file is shortened in place after loading, so the disc meets the cut whether it kept
        // the file open or opens it again.
        fs::resize_file(path(c.data), c.cut);
        std::uint8_t frame[kFrameSize];
        // Blocks 0 to 19 remain. Blocks 20 and 39 are still below the lead-out of 40, so their
        // reads fail for want of data and not because the address is off the disc.
        EXPECT_TRUE(d->read_frame(19, frame));
        EXPECT_FALSE(d->read_frame(20, frame));
        EXPECT_FALSE(d->read_frame(39, frame));
    }
}

}  // namespace
}  // namespace kova::devices
