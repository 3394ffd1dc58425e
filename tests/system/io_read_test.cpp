// Reading data end to end: SCSI READ(6)/READ(10), SEEK and REZERO through the port driver,
// the driver and the drive model, with the drive's faults injected.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/sector.h"
#include "devices/synthetic_disc.h"
#include "tests/support/command_log.h"
#include "tests/support/discs.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;
using devices::TrackMode;
using platform::ScsiResult;

using cdb::read6;
using cdb::seek10;

// Valid block addresses run from 0 to 5999, so kBlocks itself is the first address that must be
// refused. The disc is also long enough to pass the one-minute mark: block 4350 plus the 150-frame
// lead is frame 4500, which is 01:00:00.
constexpr std::int32_t kBlocks = 6000;

// Any mode other than the two raw ones counts as 2048 bytes a block, so a new mode has to be added
// here or the tests will size their buffers wrongly.
std::uint32_t block_size(SHORT mode) {
    return mode == DATA_MODE_2352 ? 2352 : mode == DATA_MODE_2340 ? 2340 : 2048;
}

// Drive ready, then the data mode set directly as MODE SELECT would.
void set_mode(rig::Rig& r, SHORT mode, std::uint8_t target = 0) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test then runs on
    // in the old mode.
    ASSERT_TRUE(ready(r, target));
    ADAPTER_EXTENSION* a = adapter_of(r);
    // The mode is set by a direct call and not through a request, so the drive it applies to is
    // selected here by hand first.
    a->current_drive = target;
    ASSERT_EQ(set_drive_data_mode(a, unit_of(r, target), mode), ERR_NONE);
}

// ---- Reading in every block size ----------------------------------------------------------

struct ReadCase {
    // True sends READ(6), false READ(10); both must return the same bytes.
    bool six;
    SHORT mode;
};

class ReadBlockSizes : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBlockSizes, EveryByteMatchesTheDisc) {
    const ReadCase c = GetParam();
    devices::DiscPtr disc = data_disc(kBlocks, 7);
    rig::Rig r(one_drive(disc));
    set_mode(r, c.mode);
    // Nine blocks from 300 are frames 450 to 458 of the disc, that is 00:06:00 to 00:06:08. The
    // buffer is sized exactly, for example 9 * 2340 = 21060 bytes in the 2340 mode, so a wrong
    // block size shows up in the transfer length too.
    const std::uint32_t lba = 300, count = 9, size = block_size(c.mode);
    ScsiResult res = c.six ? r.execute(read6(lba, count), count * size)
                           : r.execute(read10(lba, count), count * size);
    ASSERT_TRUE(res.ok()) << rig::srb_status_name(res.srb_status);
    EXPECT_EQ(res.transferred, count * size);
    EXPECT_EQ(res.data, expected_data(*disc, lba, count, block_size(c.mode)));

    // Raw blocks carry the ECMA-130 layout: sync (2352 only), BCD header, mode 1, EDC.
    if (c.mode != DATA_MODE_2048) {
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t frame[2352];
            const std::uint8_t* got = res.data.data() + i * size;
            if (c.mode == DATA_MODE_2352) {
                std::memcpy(frame, got, 2352);
            } else {
                // A 2340-byte block begins at the header. Putting the 12 sync bytes back in front
                // gives both raw formats the same offsets, so the checks below serve for either.
                devices::sector::write_sync(frame);
                std::memcpy(frame + 12, got, 2340);
            }
            const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
            EXPECT_EQ(std::memcmp(frame, sync, 12), 0) << "block " << i;
            // Disc addresses start 150 frames (two seconds) after block 0. Block 300 gives 450:
            // minute 450 / 4500 = 0, second 450 / 75 % 60 = 6, frame 450 % 75 = 0.
            std::uint32_t a = lba + i + 150;
            EXPECT_EQ(frame[12], devices::sector::to_bcd(int(a / 4500)));
            EXPECT_EQ(frame[13], devices::sector::to_bcd(int(a / 75 % 60)));
            EXPECT_EQ(frame[14], devices::sector::to_bcd(int(a % 75)));
            EXPECT_EQ(frame[15], 1);
            // The checksum covers everything before it: 12 sync + 4 header + 2048 data = 2064
            // bytes. In the 2340 mode it therefore includes the rebuilt sync.
            std::uint32_t edc = devices::sector::edc(frame, 2064);
            // Stored low byte first. The top byte is widened to unsigned before the shift, because
            // shifting it by 24 as an int could run into the sign bit.
            std::uint32_t stored = frame[2064] | frame[2065] << 8 | frame[2066] << 16 |
                                   std::uint32_t(frame[2067]) << 24;
            EXPECT_EQ(edc, stored) << "block " << i;
        }
    }
    EXPECT_NO_FAULTS(r);
}

INSTANTIATE_TEST_SUITE_P(
    SixAndTen, ReadBlockSizes,
    ::testing::Values(ReadCase{true, DATA_MODE_2048}, ReadCase{false, DATA_MODE_2048},
                      ReadCase{true, DATA_MODE_2340}, ReadCase{false, DATA_MODE_2340},
                      ReadCase{true, DATA_MODE_2352}, ReadCase{false, DATA_MODE_2352}));

// ---- Addresses, lengths and buffers ---------------------------------------------------------

class ReadRequests : public ::testing::Test {
  protected:
    // The members are built in the order they are declared, so the rig gets a finished disc and
    // the log a finished rig; keep that order. The log is cleared once the drive is ready, so a
    // test counts only the commands its own requests cause.
    ReadRequests() : disc_(data_disc(kBlocks, 7)), rig_(one_drive(disc_)), log_(rig_) {
        // EXPECT and not ASSERT, since ASSERT returns from the function and a constructor does not
        // allow that.
        EXPECT_TRUE(ready(rig_));
        log_.clear();
    }
    devices::DiscPtr disc_;
    rig::Rig rig_;
    CommandLog log_;
};

// READ CAPACITY reports the last block address, not the number of blocks, hence 5999 for a disc of
// 6000.
TEST_F(ReadRequests, LastBlockIsReadAndTheOneAfterIsRefusedWithoutADriveCommand) {
    const std::uint32_t last = kBlocks - 1;
    ScsiResult capacity = rig_.execute(cdb::read_capacity(), 8);
    ASSERT_TRUE(capacity.ok());
    ASSERT_EQ(cdb::be32(capacity.data, 0), last);
    ScsiResult ok = rig_.execute(read10(last, 1), 2048);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.data, expected_data(*disc_, std::int32_t(last), 1));

    // The good read above sent a DRV_READ of its own; without this the count of zero below could
    // not hold.
    log_.clear();
    ScsiResult bad = rig_.execute(read10(last + 1, 1), 2048);
    EXPECT_EQ(bad.status(), SRB_STATUS_ERROR);
    // Illegal request, logical block address out of range.
    EXPECT_SENSE(bad, 0x05, 0x21, 0x00);
    EXPECT_EQ(log_.count(DRV_READ), 0u);
    EXPECT_NO_FAULTS(rig_);
}

TEST_F(ReadRequests, DriveReadCarriesBcdAddressAndCount) {
    ASSERT_TRUE(rig_.execute(read10(0, 3), 3 * 2048).ok());
    // Block 4425 plus 150 is frame 4575, or 61 seconds: 01:01:00. It was picked so that minute and
    // second are both non-zero, while block 0 in the read before it gives 00:02:00.
    ASSERT_TRUE(rig_.execute(read10(4500 - 150 + 75, 1), 2048).ok());
    std::vector<std::vector<std::uint8_t>> reads;
    for (const auto& c : log_.sent())
        if (c.opcode == DRV_READ)
            reads.push_back(c.params);
    ASSERT_EQ(reads.size(), 2u);
    // The first three parameters are minute, second and frame in BCD; the block count ends in the
    // last byte.
    EXPECT_EQ(reads[0], (std::vector<std::uint8_t>{0x00, 0x02, 0x00, 0, 0, 3}));
    EXPECT_EQ(reads[1], (std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0, 0, 1}));
}

// In READ(6) a length of zero stands for 256 blocks, here 256 * 2048 = 524288 bytes. READ(10)
// treats zero differently, as the next test shows.
TEST_F(ReadRequests, Read6LengthZeroReads256Blocks) {
    ScsiResult res = rig_.execute(read6(10, 0), 256 * 2048);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.data, expected_data(*disc_, 10, 256));
    // READ(6) takes only bits 4-0 of byte 1: 0xE0 there still means block 0.
    ScsiResult masked = rig_.execute({0x08, 0xE0, 0, 0, 1, 0}, 2048);
    ASSERT_TRUE(masked.ok());
    EXPECT_EQ(masked.data, expected_data(*disc_, 0, 1));
}

// Zero blocks is a valid READ(10) that moves nothing, so it must end with good status and without
// a command to the drive.
TEST_F(ReadRequests, Read10LengthZeroCompletesWithNoTransfer) {
    ScsiResult res = rig_.execute(read10(50, 0), 0);
    EXPECT_TRUE(res.ok());
    EXPECT_EQ(res.scsi_status, SCSISTAT_GOOD);
    EXPECT_EQ(res.transferred, 0u);
    EXPECT_EQ(log_.count(DRV_READ), 0u);
    // The start block is still checked.
    EXPECT_SENSE(rig_.execute(read10(kBlocks, 0), 0), 0x05, 0x21, 0x00);
    EXPECT_NO_FAULTS(rig_);
}

// Four blocks need 8192 bytes and the buffer has 6244. The request is refused as a whole: no read
// is sent for the three blocks that would have fitted.
TEST_F(ReadRequests, BufferSmallerThanTheTransferIsRefused) {
    ScsiResult res = rig_.execute(read10(20, 4), 3 * 2048 + 100);
    EXPECT_EQ(res.status(), SRB_STATUS_ERROR);
    EXPECT_SENSE(res, 0x05, 0x24, 0x00);
    EXPECT_EQ(log_.count(DRV_READ), 0u);
    // Raw mode: a buffer sized for 2048-byte blocks is too small as well.
    set_mode(rig_, DATA_MODE_2352);
    // Two raw blocks need 4704 bytes against the 4096 given, so the check has to use the block
    // size of the current mode.
    EXPECT_SENSE(rig_.execute(read10(20, 2), 2 * 2048), 0x05, 0x24, 0x00);
    EXPECT_NO_FAULTS(rig_);  // nothing written past any buffer
}

TEST_F(ReadRequests, SeekAndRezeroSendDriveSeek) {
    // Block 4350 is frame 4500, sent as 01:00:00. The SEEK(6) to block 256 is frame 406, five
    // seconds and 31 frames, and REZERO goes to block 0 at 00:02:00.
    ASSERT_TRUE(rig_.execute(seek10(4500 - 150)).ok());
    ASSERT_TRUE(rig_.execute({0x0B, 0, 0x01, 0x00, 0, 0}).ok());  // SEEK(6) block 256
    ASSERT_TRUE(rig_.execute({0x01, 0, 0, 0, 0, 0}).ok());        // REZERO UNIT
    std::vector<std::vector<std::uint8_t>> seeks;
    for (const auto& c : log_.sent())
        if (c.opcode == DRV_SEEK)
            seeks.push_back(c.params);
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_EQ(seeks[0], (std::vector<std::uint8_t>{0x01, 0x00, 0x00}));
    EXPECT_EQ(seeks[1], (std::vector<std::uint8_t>{0x00, 0x05, 0x31}));
    EXPECT_EQ(seeks[2], (std::vector<std::uint8_t>{0x00, 0x02, 0x00}));
    // The range check applies to seeks as well; this one comes after the log was read, so it plays
    // no part in the count of three.
    EXPECT_SENSE(rig_.execute(seek10(kBlocks)), 0x05, 0x21, 0x00);
    EXPECT_NO_FAULTS(rig_);
}

TEST_F(ReadRequests, ResultAfterTheLastBlockCompletesOnceFromTheResult) {
    ScsiResult res = rig_.execute(read10(100, 16), 16 * 2048);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.data, expected_data(*disc_, 100, 16));
    // The unit records which routine completed its last request. This pins the completion to
    // KOVACompleteIo, and the null current_srb shows that the request was let go afterwards.
    EXPECT_EQ(unit_of(rig_)->last_completer, KOVA_COMPLETER(KOVACompleteIo));
    EXPECT_EQ(unit_of(rig_)->current_srb, nullptr);
    EXPECT_NO_FAULTS(rig_);  // completed exactly once
}

// ---- Drive errors -----------------------------------------------------------------------------

TEST_F(ReadRequests, ReadFailingFiveTimesEndsUnrecoveredWithSpinUpsAndSingleSpeed) {
    // Both conditions must hold at the start, or the drop to single speed checked at the end would
    // prove nothing.
    ASSERT_EQ(adapter_of(rig_)->spin_mode, 2);
    ASSERT_TRUE(adapter_of(rig_)->drive[0].drive_flags & DRIVE_FLAG_DOUBLE_SPEED);
    // With no count given the fault stays on through all the retries; the tests below pass 1 to
    // fail a single send.
    rig_.drive().faults().fail_opcode(DRV_READ, 0x30);
    ScsiResult res = rig_.execute(read10(40, 2), 2 * 2048);
    EXPECT_EQ(res.status(), SRB_STATUS_ERROR);
    EXPECT_SENSE(res, 0x0B, 0x11, 0x00);

    // Between consecutive sends: what happened (spin-up, single-speed write of parameter 5).
    struct Gap {
        bool spin_up = false, single_speed = false;
    };
    // The log is cut at each DRV_READ, and commands in between are credited to the read before
    // them. The sequence read, spin-up, read gives two entries with spin_up set in the first.
    std::vector<Gap> gaps;  // gaps[k]: what followed send k + 1
    for (const auto& c : log_.sent()) {
        if (c.opcode == DRV_READ) {
            gaps.emplace_back();
            continue;
        }
        // Commands sent before the first read belong to no retry and are skipped.
        if (gaps.empty())
            continue;
        if (c.opcode == DRV_SPIN_UP)
            gaps.back().spin_up = true;
        // A parameter write carries the parameter's number and then its value. Only a write of the
        // drive flags with the double-speed bit clear counts as the drop.
        if (c.opcode == DRV_SET_PARAMETER && c.params.size() == 2 &&
            c.params[0] == PARM_DRIVE_FLAGS && !(c.params[1] & DRIVE_FLAG_DOUBLE_SPEED))
            gaps.back().single_speed = true;
    }
    // One first send and four retries. The fifth entry holds what followed the last failure, and
    // its contents are not checked.
    ASSERT_EQ(log_.count(DRV_READ), 5u);
    ASSERT_EQ(gaps.size(), 5u);
    EXPECT_FALSE(gaps[0].spin_up);  // retry 1
    EXPECT_TRUE(gaps[1].spin_up);   // retry 2
    EXPECT_FALSE(gaps[1].single_speed);
    EXPECT_TRUE(gaps[2].single_speed);  // retry 3 drops to single speed
    EXPECT_FALSE(gaps[2].spin_up);
    EXPECT_TRUE(gaps[3].spin_up);  // retry 4
    // The driver's own record must agree with what was written to the drive, and the lower speed
    // outlasts the failed request.
    EXPECT_FALSE(adapter_of(rig_)->drive[0].drive_flags & DRIVE_FLAG_DOUBLE_SPEED);
    EXPECT_NO_FAULTS(rig_);
}

// Unlike the 0x30 error above, this code is not retried: one send, then not ready. The table of
// contents and disc state are dropped with it, so the next read has to establish them afresh.
TEST_F(ReadRequests, DiscLostEndsNotReadyAtOnceAndDropsTheToc) {
    rig_.drive().faults().fail_opcode(DRV_READ, 0x2D, 1);
    ScsiResult res = rig_.execute(read10(40, 2), 2 * 2048);
    EXPECT_SENSE(res, 0x02, 0x04, 0x00);
    EXPECT_EQ(log_.count(DRV_READ), 1u);
    EXPECT_EQ(adapter_of(rig_)->drive[0].toc_valid, 0u);
    EXPECT_EQ(adapter_of(rig_)->drive[0].disc_state, DISC_UNKNOWN);
    // The next read brings the disc back up and succeeds.
    ScsiResult again = rig_.execute(read10(40, 2), 2 * 2048);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.data, expected_data(*disc_, 40, 2));
    EXPECT_NO_FAULTS(rig_);
}

TEST_F(ReadRequests, RetryWhoseStateGateFailsReportsTheReadsOwnCode) {
    // The first send fails; before the retry the disc is taken out, so the retry's state
    // gate fails (not ready), and the read still ends with its own code.
    rig_.drive().faults().fail_opcode(DRV_READ, 0x30, 1);
    // Makes the removal happen once, at the first opcode write that matches.
    bool removed = false;
    rig_.machine().bus().add_observer([&](const platform::BusAccess& a) {
        if (!removed && a.kind == platform::BusAccess::Write8 &&
            a.port == rig_.drive().base() + COMMAND_REG && a.value == DRV_READ) {
            removed = true;
            // The removal is put on the clock so that it falls after the bus write being observed
            // and not in the middle of it.
            rig_.machine().clock().schedule_in(20 * platform::kMicrosecond,
                                               [&]() { rig_.drive().remove(); });
        }
    });
    ScsiResult res = rig_.execute(read10(40, 2), 2 * 2048);
    EXPECT_EQ(res.status(), SRB_STATUS_ERROR);
    // The same sense as a read that used up its retries, not the not-ready sense of the failed
    // gate. The count of one shows that the retry stopped before its read was sent.
    EXPECT_SENSE(res, 0x0B, 0x11, 0x00);
    EXPECT_EQ(log_.count(DRV_READ), 1u);
    EXPECT_NO_FAULTS(rig_);
}

TEST(ReadErrors, AudioTrackReadAsDataIsIllegalModeWithoutRetry) {
    devices::DiscPtr disc =
        SyntheticDiscBuilder().data_track(600, TrackMode::Mode1, 3).audio_track(10.0).build();
    rig::Rig r(one_drive(disc));
    CommandLog log(r);
    ASSERT_TRUE(ready(r));
    const devices::Track* audio = disc->layout().track(2);
    ASSERT_NE(audio, nullptr);
    // Ten blocks into the audio track, so the address is within the disc and passes the range
    // check; the drive itself has to turn the read down. Sending it again could not help, hence a
    // single DRV_READ.
    ScsiResult res = r.execute(read10(std::uint32_t(audio->start + 10), 1), 2048);
    EXPECT_SENSE(res, 0x05, 0x64, 0x00);
    EXPECT_EQ(log.count(DRV_READ), 1u);
    EXPECT_NO_FAULTS(r);
}

// ---- Two drives --------------------------------------------------------------------------------

TEST(TwoDrives, ConcurrentReadsOfDifferentDiscsEachGetTheirOwnData) {
    // Different seeds give the discs different contents, so data delivered to the wrong request
    // fails the comparison.
    devices::DiscPtr first = data_disc(kBlocks, 11), second = data_disc(kBlocks, 22);
    rig::Rig r(two_drives(first, second));
    ASSERT_TRUE(ready(r, 0));
    ASSERT_TRUE(ready(r, 1));
    for (int round = 0; round < 3; ++round) {
        // The first drive moves up through 100, 300 and 500 while the second moves down through
        // 700, 550 and 400, so the two addresses differ in every round.
        const std::uint32_t lba0 = 100 + 200 * round, lba1 = 700 - 150 * round, n = 40;
        auto id0 = r.machine().submit(r.request(read10(lba0, n), n * 2048, 0));
        // Both requests are submitted before either is waited for, which is what makes them
        // overlap.
        auto id1 = r.machine().submit(r.request(read10(lba1, n), n * 2048, 1));
        ScsiResult a = r.machine().wait(id0, 30 * platform::kSecond);
        ScsiResult b = r.machine().wait(id1, 30 * platform::kSecond);
        ASSERT_TRUE(a.ok()) << rig::srb_status_name(a.srb_status);
        ASSERT_TRUE(b.ok()) << rig::srb_status_name(b.srb_status);
        EXPECT_EQ(a.data, expected_data(*first, std::int32_t(lba0), n));
        EXPECT_EQ(b.data, expected_data(*second, std::int32_t(lba1), n));
    }
    // A read that got through only after the port driver timed out would still return good data;
    // this rules that out.
    EXPECT_EQ(r.machine().timeouts(), 0u);
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::test
