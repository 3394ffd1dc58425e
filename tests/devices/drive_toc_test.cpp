// Table of contents: plain and per-session forms in the drive's result layout, the
// multi-session entries, and the busy period of reading the lead-in.
#include <gtest/gtest.h>

#include "devices/synthetic_disc.h"
#include "tests/devices/drive_bench.h"

namespace kova::devices::testing {
namespace {

// Builds the expected table of contents byte by byte from the disc's layout and compares it with
// what the drive returns. Entries are five bytes (control and address, point, then minute, second
// and frame in BCD), while mode-5 entries have four more. The append helpers join literal bytes to
// addresses made by msf_bcd, which relies on this function, where 45 becomes 0x45. The last test
// follows the order a driver needs: spin up, read the lead-in, and only then request the table.
std::uint8_t bcd(int v) {
    return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10));
}
// Disc addresses count from 150 frames before block 0, at 75 frames a second. Block 0 is thus
// 00:02:00, and block 600 gives 750 frames, or 00:10:00.
std::vector<std::uint8_t> msf_bcd(std::int32_t lba) {
    int a = lba + 150;
    return {bcd(a / 75 / 60), bcd(a / 75 % 60), bcd(a % 75)};
}
// A braced list picks this overload and a vector, such as the result of msf_bcd, picks the next
// one.
void append(std::vector<std::uint8_t>& v, std::initializer_list<std::uint8_t> bytes) {
    v.insert(v.end(), bytes);
}
// The two vectors must be different objects, since inserting a vector's own range into itself is
// undefined.
void append(std::vector<std::uint8_t>& v, const std::vector<std::uint8_t>& bytes) {
    v.insert(v.end(), bytes.begin(), bytes.end());
}

TEST(DriveToc, NinetyNineTracksInBothForms) {
    SyntheticDiscBuilder builder;
    builder.data_track(200, TrackMode::Mode1, 1);
    for (int i = 2; i <= 99; ++i)
        builder.audio_track_blocks(100);
    DiscPtr disc = builder.build();
    const DiscLayout& l = disc->layout();
    DriveBench b;
    b.load(disc);

    std::vector<std::uint8_t> plain;
    // The first-track entry carries the control bits of track 1, which is data (0x41), and the
    // last-track entry those of track 99, which is audio (0x01).
    append(plain, {0x41, 0xA0, 0x01, 0x00, 0x00});
    append(plain, {0x01, 0xA1, 0x99, 0x00, 0x00});
    append(plain, {0x01, 0xA2});
    append(plain, msf_bcd(l.leadout()));
    for (const Track& t : l.tracks) {
        append(plain, {static_cast<std::uint8_t>(t.number == 1 ? 0x41 : 0x01), bcd(t.number)});
        append(plain, msf_bcd(t.start));
    }
    Result r = b.command(op::kRequestToc);
    ASSERT_TRUE(r.ok());
    // Three header entries and 99 tracks make 510 bytes. The session form puts the session number
    // in front and so has 511.
    EXPECT_EQ(r.data.size(), 15u + 99 * 5);
    EXPECT_EQ(r.data, plain);

    Result s = b.command(op::kRequestSessionToc, {1});
    ASSERT_TRUE(s.ok());
    std::vector<std::uint8_t> session{0x01};
    append(session, plain);
    EXPECT_EQ(s.data, session);
}

TEST(DriveToc, MultiSessionDiscHasSessionTablesWithModeFiveEntries) {
    DiscPtr disc = SyntheticDiscBuilder()
                       .data_track(1000, TrackMode::Mode1, 1)
                       .data_track(500, TrackMode::Mode1, 2)
                       .new_session()
                       .data_track(400, TrackMode::Mode2Form1, 3)
                       .new_session()
                       .data_track(300, TrackMode::Mode2Form1, 4)
                       .build();
    const DiscLayout& l = disc->layout();
    ASSERT_EQ(l.sessions.size(), 3u);
    DriveBench b;
    b.load(disc);

    std::vector<std::uint8_t> s1{0x01};
    append(s1, {0x41, 0xA0, 0x01, 0x20, 0x00});
    append(s1, {0x41, 0xA1, 0x02, 0x00, 0x00});
    append(s1, {0x41, 0xA2});
    append(s1, msf_bcd(l.sessions[0].leadout));
    // This mode-5 entry gives the start of the next session, 11400 blocks after the first
    // lead-out. The byte after the address is 0x02 here, where the table has two mode-5 entries,
    // and 0x01 in session 3, which has one.
    append(s1, {0x45, 0xB0});
    append(s1, msf_bcd(l.sessions[0].leadout + 11400));
    append(s1, {0x02, 0x79, 0x59, 0x74});
    append(s1, {0x45, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x97, 0x26, 0x66});
    append(s1, {0x41, 0x01});
    append(s1, msf_bcd(l.tracks[0].start));
    append(s1, {0x41, 0x02});
    append(s1, msf_bcd(l.tracks[1].start));
    EXPECT_EQ(b.command(op::kRequestSessionToc, {1}).data, s1);

    std::vector<std::uint8_t> s3{0x03};
    append(s3, {0x41, 0xA0, 0x04, 0x20, 0x00});
    append(s3, {0x41, 0xA1, 0x04, 0x00, 0x00});
    append(s3, {0x41, 0xA2});
    append(s3, msf_bcd(l.sessions[2].leadout));
    append(s3, {0x45, 0xB0});
    // After a later session the distance is 6900 blocks, and the address is given even though no
    // fourth session exists.
    append(s3, msf_bcd(l.sessions[2].leadout + 6900));
    append(s3, {0x01, 0x79, 0x59, 0x74});
    append(s3, {0x41, 0x04});
    append(s3, msf_bcd(l.tracks[3].start));
    EXPECT_EQ(b.command(op::kRequestSessionToc, {3}).data, s3);
    // The next session starts where the previous one's mode-5 entry says.
    EXPECT_EQ(l.tracks[2].start, l.sessions[0].leadout + 11400);
    EXPECT_EQ(l.tracks[3].start, l.sessions[1].leadout + 6900);

    // Reading a session's lead-in: existing sessions succeed, the one after the last fails.
    EXPECT_TRUE(b.command(op::kReadSessionToc, {2}).ok());
    EXPECT_TRUE(b.command(op::kReadSessionToc, {3}).ok());
    EXPECT_TRUE(b.command(op::kReadSessionToc, {4}).failed_with(0x25));
    EXPECT_TRUE(b.command(op::kRequestSessionToc, {4}).failed_with(0x25));

    // The plain form covers the whole disc and ends at the last lead-out.
    Result plain = b.command(op::kRequestToc);
    ASSERT_TRUE(plain.ok());
    // Offsets follow from the five-byte entries: the first track number is at 2, the last at 7,
    // and the lead-out address at 12 to 14.
    EXPECT_EQ(plain.data[2], 0x01);  // first track entry: track 1, disc type 0x20
    EXPECT_EQ(plain.data[3], 0x20);
    EXPECT_EQ(plain.data[7], 0x04);  // last track 4
    EXPECT_EQ(std::vector<std::uint8_t>(plain.data.begin() + 12, plain.data.begin() + 15),
              msf_bcd(l.leadout()));
}

TEST(DriveToc, ReadingTheLeadInIsABusyPeriodEndedByAnAttention) {
    DriveBench b;
    b.drive->insert(SyntheticDiscBuilder().data_track(1000).build());
    b.idle(2 * kSecond);
    b.reset();
    EXPECT_TRUE(b.command(op::kReadToc).failed_with(0x22)) << "disc not spinning yet";
    // The command succeeds as soon as the spin-up has begun. Its end shows in the busy bit and in
    // attention 0x24.
    ASSERT_TRUE(b.command(op::kSpinUp).ok());
    Result m = b.mech();
    EXPECT_EQ(m.data[1] & 0x01, 0x01) << "spin busy";
    ASSERT_TRUE(b.wait_mech(0x01, 0));
    EXPECT_TRUE(b.saw_attention(0x24));
    EXPECT_TRUE(b.command(op::kRequestToc).failed_with(0x23)) << "table not read yet";

    ASSERT_TRUE(b.command(op::kReadToc).ok());
    // Taken after the command's result has arrived, so the time measured below can only be shorter
    // than the whole read, never longer.
    Nanos started = b.clock.now();
    m = b.mech();
    EXPECT_EQ(m.data[1] & 0x02, 0x02) << "TOC busy";
    EXPECT_EQ(m.data[0] & 0x10, 0);
    // Asking during the read gets the same error as asking before it, and does not stop the read.
    EXPECT_TRUE(b.command(op::kRequestToc).failed_with(0x23));
    ASSERT_TRUE(b.wait_mech(0x02, 0));
    EXPECT_GE(b.clock.now() - started, DriveConfig{}.toc_read_time);
    EXPECT_TRUE(b.saw_attention(0x62));
    m = b.mech();
    EXPECT_EQ(m.data[0] & 0x18, 0x18) << "spinning, TOC read";
    EXPECT_TRUE(b.command(op::kRequestToc).ok());
    // The table survives a spin-down and up; a reset forgets it.
    ASSERT_TRUE(b.command(op::kSpinDown).ok());
    b.idle(1 * kSecond);
    EXPECT_TRUE(b.saw_attention(0x27));
    ASSERT_TRUE(b.command(op::kSpinUp).ok());
    ASSERT_TRUE(b.wait_mech(0x01, 0));
    // Bit 0x10 is set again with no new lead-in read, which shows that the table was kept.
    EXPECT_EQ(b.mech().data[0] & 0x18, 0x18);
    b.reset();
    EXPECT_TRUE(b.command(op::kRequestToc).failed_with(0x23));
}

}  // namespace
}  // namespace kova::devices::testing
