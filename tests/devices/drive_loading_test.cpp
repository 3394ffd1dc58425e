// A disc arriving in the drive: the tray's travel, the load the drive does by itself (or, for
// the drive that waits to be told, does not do), the commands a host sends meanwhile, and
// the attention codes of trays closed empty and of discs that cannot be read.
#include <gtest/gtest.h>

#include "devices/synthetic_disc.h"
#include "tests/devices/drive_bench.h"
#include "tests/support/discs.h"

namespace kova::devices::testing {
namespace {

using test::data_disc;

const DriveConfig kTimes;  // the default timings the expectations below are built from
const Nanos kClosed = kTimes.eject_time;
const Nanos kSpunUp = kClosed + kTimes.spin_up_time;
const Nanos kLoaded = kSpunUp + kTimes.toc_read_time;

std::vector<std::uint8_t> user_block(const DiscPtr& disc, std::int32_t lba) {
    std::vector<std::uint8_t> b(kUserSize);
    EXPECT_TRUE(disc->read_user_data(lba, b.data()));
    return b;
}

struct Timed {
    std::uint8_t code;
    Nanos at;
    friend bool operator==(const Timed&, const Timed&) = default;
};
std::ostream& operator<<(std::ostream& os, const Timed& t) {
    return os << "0x" << std::hex << int(t.code) << std::dec << "@" << t.at / kMillisecond << "ms";
}

// Attention codes as they come until `until`, with when (from `origin`, to the millisecond).
std::vector<Timed> watch(DriveBench& b, Nanos until, Nanos origin = 0) {
    std::vector<Timed> got;
    while (b.clock.now() < until) {
        for (std::uint8_t c : b.take_attentions())
            got.push_back({c, (b.clock.now() - origin) / kMillisecond * kMillisecond});
        b.clock.advance(1 * kMillisecond);
    }
    return got;
}

std::vector<std::uint8_t> read_params(std::int32_t lba, std::uint32_t count) {
    std::vector<std::uint8_t> p = DriveBench::msf(lba);
    for (int shift : {16, 8, 0})
        p.push_back(static_cast<std::uint8_t>(count >> shift));
    return p;
}

DriveConfig waiting_drive() {
    DriveConfig c;
    c.loads_by_itself = false;
    return c;
}

TEST(DriveLoading, TrayClosingOnADiscAndWhatFollows) {
    struct Case {
        const char* name;
        DriveConfig config;
        std::vector<Timed> attentions;
        bool spinning_after;
    } cases[] = {
        {"loads by itself", kTimes, {{0x80, kClosed}, {0x24, kSpunUp}, {0x62, kLoaded}}, true},
        {"waits to be told", waiting_drive(), {{0x80, kClosed}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveBench b(c.config);
        b.drive->insert(data_disc(2000, 3));
        EXPECT_EQ(watch(b, kLoaded + 2 * kSecond), c.attentions);
        EXPECT_EQ(b.drive->spinning(), c.spinning_after);
        Result m = b.mech();
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m.data[0] & 0x19, c.spinning_after ? 0x19 : 0x01) << "present, spinning, TOC";
        EXPECT_EQ(b.command(op::kRequestToc).ok(), c.spinning_after);
    }
}

// What the host sees of the drive at each stage of a load: the mechanical status, and how
// the commands that need the disc are answered (refused, held until the load is done, or
// answered at once).
TEST(DriveLoading, CommandsDuringTheLoad) {
    struct Stage {
        const char* name;
        Nanos at;
        std::uint8_t mech0, mech1;  // present/spinning/TOC bits, busy bits
        std::optional<std::uint8_t> read_refused;
        std::uint8_t toc_request_code;  // 0: answered
    } stages[] = {
        {"tray closing", kClosed / 2, 0x00, 0x01, 0x21, 0x21},
        {"spinning up", kClosed + kTimes.spin_up_time / 2, 0x01, 0x01, std::nullopt, 0x23},
        {"reading the lead-in", kSpunUp + kTimes.toc_read_time / 2, 0x09, 0x02, std::nullopt, 0x23},
        {"loaded", kLoaded + 10 * kMillisecond, 0x19, 0x00, std::nullopt, 0},
    };
    for (const Stage& s : stages) {
        SCOPED_TRACE(s.name);
        DiscPtr disc = data_disc(2000, 3);
        DriveBench b;
        b.drive->insert(disc);
        watch(b, s.at);
        Result m = b.mech();
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m.data[0] & 0x19, s.mech0);
        EXPECT_EQ(m.data[1], s.mech1);
        Result toc = b.command(op::kRequestToc);
        EXPECT_TRUE(s.toc_request_code ? toc.failed_with(s.toc_request_code) : toc.ok());
        // A read is refused while the tray moves, held until the lead-in has been read while
        // the drive loads, served at once when loaded; it is always the disc's own data.
        auto r = b.read(100, 1, kUserSize);
        if (s.read_refused) {
            EXPECT_TRUE(r.result.failed_with(*s.read_refused));
            EXPECT_TRUE(r.blocks.empty());
        } else {
            EXPECT_TRUE(r.result.ok());
            ASSERT_EQ(r.blocks.size(), 1u);
            EXPECT_EQ(r.blocks[0], user_block(disc, 100));
            EXPECT_GE(r.block_times[0], kLoaded);
        }
        // Whatever met it, the load ends with at most one 0x62 more and the disc spinning.
        b.attentions.clear();
        watch(b, kLoaded + 3 * kSecond);
        int tocs = 0;
        for (std::uint8_t a : b.attentions)
            tocs += a == 0x62;
        EXPECT_LE(tocs, 1);
        EXPECT_TRUE(b.drive->spinning());
    }
    // READ TOC and SPIN UP sent during a load: yes at once, and one 0x62 at the load's end.
    DriveBench b;
    b.drive->insert(data_disc(2000, 3));
    watch(b, kClosed + 10 * kMillisecond);
    Result spin = b.command(op::kSpinUp);
    Result toc = b.command(op::kReadToc);
    EXPECT_TRUE(spin.ok());
    EXPECT_TRUE(toc.ok());
    EXPECT_LT(b.clock.now(), kClosed + 20 * kMillisecond) << "answered at once";
    EXPECT_EQ(watch(b, kLoaded + 2 * kSecond),
              (std::vector<Timed>{{0x24, kSpunUp}, {0x62, kLoaded}}));
}

// A disc swapped while the drive holds a read for the load: the read fails with 0x2D, and
// the new disc's blocks come only after its 0x80.
TEST(DriveLoading, DiscTakenOutDuringTheLoad) {
    DriveBench b;
    b.drive->insert(data_disc(2000, 3));
    watch(b, kClosed + 100 * kMillisecond);
    b.send(op::kRead, read_params(100, 1));
    b.clock.advance(10 * kMillisecond);
    DiscPtr other = data_disc(2000, 9);
    b.drive->insert(other);
    EXPECT_TRUE(b.read_result().failed_with(0x2D));
    b.attentions.clear();
    Nanos t0 = b.clock.now();
    auto r = b.read(100, 1, kUserSize);
    EXPECT_TRUE(r.result.failed_with(0x21)) << "the tray is still closing";
    std::vector<Timed> seen = watch(b, t0 + kLoaded + kSecond);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().code, 0x80);
    auto after = b.read(100, 1, kUserSize);
    ASSERT_EQ(after.blocks.size(), 1u);
    EXPECT_EQ(after.blocks[0], user_block(other, 100));
}

TEST(DriveLoading, ResetDuringTheLoadLeavesTheDiscStopped) {
    DriveBench b;
    b.drive->insert(data_disc(2000, 3));
    watch(b, kSpunUp + 100 * kMillisecond);
    EXPECT_EQ(b.reset(), std::vector<std::uint8_t>{0x80});
    EXPECT_EQ(watch(b, b.clock.now() + 3 * kSecond), std::vector<Timed>{});
    EXPECT_FALSE(b.drive->spinning());
    EXPECT_TRUE(b.command(op::kRequestToc).failed_with(0x23));
}

// The front-panel button closes an open tray. Closed empty, a drive that loads by itself
// looks for a disc and reports 0x21; with a disc on the tray, the disc loads.
TEST(DriveLoading, ButtonClosesTheTray) {
    struct Case {
        const char* name;
        DriveConfig config;
        bool disc_on_tray;
        std::vector<Timed> attentions;  // times from the press
    } cases[] = {
        {"empty, loads by itself", kTimes, false, {{0x21, kSpunUp}}},
        {"empty, waits to be told", waiting_drive(), false, {}},
        {"disc on the tray", kTimes, true, {{0x80, kClosed}, {0x24, kSpunUp}, {0x62, kLoaded}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveBench b(c.config);
        b.load(data_disc(2000, 3));
        if (c.disc_on_tray)
            ASSERT_TRUE(b.command(op::kEject, {}, 5 * kSecond).ok());
        else
            b.drive->remove();
        b.take_attentions();
        EXPECT_EQ(b.mech().data[0] & 0x03, 0x02) << "tray open, no disc loaded";
        Nanos pressed = b.clock.now();
        b.drive->press_eject();
        EXPECT_EQ(watch(b, pressed + kLoaded + kSecond, pressed), c.attentions);
        EXPECT_EQ(b.mech().data[0] & 0x02, 0) << "tray closed";
        EXPECT_EQ(b.drive->has_disc(), c.disc_on_tray);
    }
}

// The user puts a disc on the tray an EJECT command is opening: the command is still
// answered, and the disc loads.
TEST(DriveLoading, DiscPutInWhileAnEjectOpensTheTray) {
    DriveBench b;
    b.load(data_disc(2000, 3));
    b.send(op::kEject);
    b.clock.advance(200 * kMillisecond);
    DiscPtr other = data_disc(2000, 9);
    b.drive->insert(other);
    Nanos put_in = b.clock.now();
    b.attentions.clear();
    EXPECT_TRUE(b.read_result(5 * kSecond).ok());
    b.idle(put_in + kLoaded + 100 * kMillisecond - b.clock.now());
    EXPECT_EQ(b.attentions, (std::vector<std::uint8_t>{0x80, 0x24, 0x62}));
    auto r = b.read(100, 1, kUserSize);
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.blocks[0], user_block(other, 100));
}

// A disc with nothing readable on it (no lead-in the drive can read): the load ends with
// 0x2C and the disc stopped; a read held for the load is refused with 0x30. Asked to read
// the lead-in again, the drive gives the same answer.
TEST(DriveLoading, DiscThatCannotBeRead) {
    DiscPtr blank = std::make_shared<SourcedDisc>(
        DiscLayout{}, std::vector<std::shared_ptr<const TrackSource>>{}, "blank disc");
    DriveBench b;
    b.drive->insert(blank);
    watch(b, kClosed + 10 * kMillisecond);
    b.send(op::kRead, read_params(0, 1));
    EXPECT_TRUE(b.read_result(5 * kSecond).failed_with(0x30));
    b.idle(1 * kSecond);
    EXPECT_EQ(b.attentions, (std::vector<std::uint8_t>{0x80, 0x24, 0x2C}));
    EXPECT_FALSE(b.drive->spinning());
    EXPECT_EQ(b.mech().data[0] & 0x19, 0x01) << "present, stopped, no TOC";
    b.attentions.clear();
    ASSERT_TRUE(b.command(op::kSpinUp).ok());
    b.idle(2 * kSecond);
    ASSERT_TRUE(b.command(op::kReadToc).ok());
    b.idle(2 * kSecond);
    EXPECT_EQ(b.attentions, (std::vector<std::uint8_t>{0x24, 0x2C}));
    EXPECT_TRUE(b.command(op::kRequestToc).failed_with(0x23));
}

}  // namespace
}  // namespace kova::devices::testing
