// The drive link against the emulated drive: probe, reset and its attention, polled commands
// with long results, and the bounds that keep a broken or vanished drive from hanging the
// machine.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/synthetic_disc.h"
#include "miniport/kova.h"
#include "tests/support/driver_records.h"
#include "tools/rig.h"

namespace {

using kova::platform::kMillisecond;
using kova::platform::kSecond;
using kova::platform::Nanos;

// The rig options below name no port, so this has to match the one the rig gives its drive by
// default.
constexpr kova::platform::Port kDrivePort = 0x340;

// The count includes the data track, which is there even for a count of 0 or 1. For 3 the disc has
// one data track and two audio tracks.
kova::devices::DiscPtr disc_with_tracks(int tracks) {
    kova::devices::SyntheticDiscBuilder b;
    b.data_track(3000);
    for (int i = 1; i < tracks; ++i)
        b.audio_track_blocks(750);
    return b.build();
}

// The emulated drive on its bus, with no driver loaded: the test calls the drive link itself.
class LinkWithDrive : public ::testing::Test {
  protected:
    explicit LinkWithDrive(kova::devices::DiscPtr disc = disc_with_tracks(3)) {
        kova::rig::RigOptions o;
        o.discs = {std::move(disc)};
        o.load_driver = false;
        rig = std::make_unique<kova::rig::Rig>(std::move(o));
        kova::test::one_drive_records(adapter, unit, kova::platform::io_pointer(kDrivePort));
    }

    // The driver's record of the drive, which the link functions update; faults() below reaches
    // the emulated drive itself. Tests set a fault on one side and check its effect on the other.
    DRIVE_INFO& drive() { return adapter.drive[0]; }
    Nanos now() { return rig->machine().clock().now(); }
    kova::devices::CdromDrive::Faults& faults() { return rig->drive().faults(); }

    // Reset and wait for the drive to come back, as drive set-up does.
    void reset_and_settle() {
        // The order matters: the reset leaves an answer pending, the delay waits until it has
        // arrived, and handle_attention takes it in and clears reset_pending. A test that sends
        // commands starts from here.
        reset_drive(&adapter, &unit);
        ASSERT_TRUE(drive_reset_delay(&adapter, &unit));
        EnableAttnInterruptOnly(&adapter);
        handle_attention(&adapter);
    }

    // One polled exchange; returns the stored result.
    std::vector<std::uint8_t> exchange(std::vector<std::uint8_t> command, std::size_t size,
                                       bool* ok = nullptr) {
        DRIVE_COMMAND cmd{};
        // The length counts the opcode along with its parameters, so a parameter write of opcode,
        // number and value has length 3. The command must not be empty, since its first byte is
        // taken as the opcode.
        cmd.length = UCHAR(command.size());
        cmd.opcode = command[0];
        std::copy(command.begin() + 1, command.end(), cmd.params);
        EXPECT_TRUE(send_cmd(&adapter, &unit, &cmd)) << std::hex << int(cmd.opcode);
        // Filler that shows which bytes were never stored. The buffer needs at least two bytes,
        // because the first two are set separately below.
        std::vector<std::uint8_t> buffer(size, 0xEE);
        buffer[0] = buffer[1] = 0xFF;
        bool good = read_result(&adapter, &unit, buffer.data(), ULONG(buffer.size()));
        // A caller that passes no pointer learns of a failed read only through the returned bytes.
        if (ok)
            *ok = good;
        return buffer;
    }

    std::unique_ptr<kova::rig::Rig> rig;
    ADAPTER_EXTENSION adapter;
    UNIT_EXTENSION unit;
};

TEST_F(LinkWithDrive, ProbeFindsTheDriveAndNotAnEmptyPortBlock) {
    EXPECT_TRUE(check_for_drive(&adapter, &unit));
    // Only the port in the record changes; the drive stays where it was. The probe must therefore
    // depend on what answers at the port and not on anything remembered from the first call.
    adapter.drive_port[0] = kova::platform::io_pointer(0x350);
    EXPECT_FALSE(check_for_drive(&adapter, &unit));
}

TEST_F(LinkWithDrive, ResetIsAnsweredWithItsAttention) {
    Nanos before = now();
    reset_drive(&adapter, &unit);
    // The reset only starts here. The flag stays set until handle_attention has seen the drive's
    // answer.
    EXPECT_EQ(drive().reset_pending, 1);
    ASSERT_TRUE(drive_reset_delay(&adapter, &unit));
    EXPECT_LT(now() - before, kSecond);
    handle_attention(&adapter);
    EXPECT_EQ(drive().reset_pending, 0);
    EXPECT_EQ(drive().attention_state, ATTN_STATE_RESET);  // a disc is loaded: 0x80 answers
    EXPECT_EQ(drive().disc_state, DISC_CHANGED);
}

TEST_F(LinkWithDrive, LongResultsAreReadBackIntact) {
    reset_and_settle();
    bool ok = false;
    std::vector<std::uint8_t> config = exchange({DRV_REQUEST_CONFIG}, DRIVE_CONFIG_SIZE, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(config[0], 0x00);
    // Two bytes come first, then the data: 8 bytes of vendor at offset 2, 16 of product at 10 and
    // 4 of revision at 26.
    EXPECT_EQ(config[1], 34);
    EXPECT_EQ(std::string(config.begin() + 2, config.begin() + 10), "KOVA    ");
    EXPECT_EQ(std::string(config.begin() + 10, config.begin() + 26), "CD-ROM CDR-2X   ");
    EXPECT_EQ(std::string(config.begin() + 26, config.begin() + 30), "1.02");

    // A buffer shorter than the result keeps its head; the drive is left ready for more.
    std::vector<std::uint8_t> short_config = exchange({DRV_REQUEST_CONFIG}, 12, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::vector<std::uint8_t>(short_config.begin(), short_config.end()),
              std::vector<std::uint8_t>(config.begin(), config.begin() + 12));
    // If the short read had left bytes behind in the drive, they would turn up at the head of this
    // result and the comparison would fail.
    EXPECT_EQ(exchange({DRV_REQUEST_CONFIG}, DRIVE_CONFIG_SIZE), config);
}

// Forty tracks make the table of contents much longer than the other results read here.
class LinkWithManyTracks : public LinkWithDrive {
  protected:
    LinkWithManyTracks() : LinkWithDrive(disc_with_tracks(40)) {}
};

TEST_F(LinkWithManyTracks, TableOfContentsComesBackWhole) {
    reset_and_settle();
    bool ok = false;
    // The result only says that the command was accepted. The spin-up itself ends later with an
    // attention, and with no driver loaded the test must let time pass and call handle_attention
    // itself. The table read below works the same way.
    exchange({DRV_SPIN_UP}, DRIVE_RESULT_SIZE, &ok);
    ASSERT_TRUE(ok);
    rig->machine().run_for(2 * kSecond);
    handle_attention(&adapter);
    EXPECT_EQ(drive().disc_state, DISC_SPINNING);
    exchange({DRV_READ_TOC}, DRIVE_RESULT_SIZE, &ok);
    ASSERT_TRUE(ok);
    rig->machine().run_for(2 * kSecond);
    handle_attention(&adapter);
    EXPECT_EQ(drive().disc_state, DISC_TOC_READY);

    // Everything read from the result port during the exchange is what lands in the buffer.
    std::vector<std::uint8_t> seen;
    bool recording = false;
    // Records the bytes at the bus, independently of the driver's buffer, so that a byte lost or
    // stored twice by read_result shows up as a difference.
    rig->machine().bus().add_observer([&](const kova::platform::BusAccess& a) {
        if (recording && a.kind == kova::platform::BusAccess::Read8 &&
            a.port == kDrivePort + RESULT_REG)
            seen.push_back(std::uint8_t(a.value));
    });
    DRIVE_COMMAND cmd{1, DRV_REQUEST_TOC, {}};
    ASSERT_TRUE(send_cmd(&adapter, &unit, &cmd));
    // Switched on only after the command has been sent, so that any reads of the port made while
    // sending are left out.
    recording = true;
    ASSERT_TRUE(read_result(&adapter, &unit, drive().toc_buffer, TOC_BUFFER_SIZE));
    recording = false;
    // The length is 12 bits: the low four bits of the first byte, then the second byte. Bytes 0x01
    // 0x20 would give 288. It does not count these two bytes themselves, hence count + 2 below.
    std::size_t count = std::size_t(drive().toc_buffer[0] & 0x0F) * 256 + drive().toc_buffer[1];
    EXPECT_GT(count, 40u * 3);  // far more than one 10-byte batch
    ASSERT_EQ(seen.size(), count + 2);
    EXPECT_EQ(std::vector<std::uint8_t>(drive().toc_buffer, drive().toc_buffer + seen.size()),
              seen);
}

// Goes through a read by hand as the driver would: set the format, prepare the unit, send
// DRV_READ, poll get_data until it is done, then fetch the result.
TEST_F(LinkWithDrive, SectorsArriveWholeInEachBlockFormat) {
    reset_and_settle();
    bool ok = false;
    exchange({DRV_SPIN_UP}, DRIVE_RESULT_SIZE, &ok);
    ASSERT_TRUE(ok);
    rig->machine().run_for(2 * kSecond);
    handle_attention(&adapter);

    struct Case {
        SHORT mode;
        UCHAR read_mode;  // the drive's read-mode parameter for this format
        // Bytes kept for each block, and where they start in the full 2352-byte frame: 16 skips
        // sync and header, 12 skips the sync alone.
        std::size_t stored, frame_offset;
    };
    for (Case c : {Case{DATA_MODE_2048, READ_MODE_2048, 2048, 16}, Case{DATA_MODE_2352, 0, 2352, 0},
                   Case{DATA_MODE_2340, 0, 2340, 12}}) {
        exchange({DRV_SET_PARAMETER, PARM_READ_MODE, c.read_mode}, DRIVE_RESULT_SIZE, &ok);
        ASSERT_TRUE(ok);
        // The driver's mode has to match the format just set in the drive. Both raw formats use
        // the same drive parameter, 0, so it is this field that tells 2340 from 2352.
        drive().data_mode = c.mode;
        const LONG first = 16;
        const ULONG blocks = 3;
        // Eight spare bytes past the transfer keep their filler unless a block is written too far.
        std::vector<std::uint8_t> buffer(blocks * c.stored + 8, 0xEE);
        SCSI_REQUEST_BLOCK srb{};
        srb.DataBuffer = buffer.data();
        srb.DataTransferLength = ULONG(blocks * c.stored);
        // get_data works from these fields: data_ptr moves forward as blocks are stored and
        // block_count falls to zero, as checked after the loop.
        unit.current_srb = &srb;
        unit.data_ptr = buffer.data();
        unit.block_count = blocks;

        UCHAR msf[3];
        // Block 16 is frame 166 of the disc, 00:02:16. The conversion gives binary values, while
        // the drive wants BCD, so the 16 is sent as 0x16.
        hsg_to_disc_red(&first, msf);
        EnableDataandReadyInterrupt(&adapter);
        DRIVE_COMMAND cmd{
            7,
            DRV_READ,
            {bin_to_bcd(msf[0]), bin_to_bcd(msf[1]), bin_to_bcd(msf[2]), 0, 0, UCHAR(blocks)}};
        ASSERT_TRUE(send_cmd(&adapter, &unit, &cmd));
        LONG r = GET_DATA_PENDING;
        // At most 100 passes of 20 ms, two seconds of machine time. If the data never comes, r is
        // still GET_DATA_PENDING and the check below fails instead of the test hanging.
        for (int pass = 0; pass < 100 && r == GET_DATA_PENDING; ++pass) {
            rig->machine().run_for(20 * kMillisecond);
            r = get_data(&adapter, &unit);
        }
        EXPECT_EQ(r, GET_DATA_DONE) << c.mode;
        EXPECT_EQ(unit.block_count, 0u) << c.mode;
        EXPECT_EQ(unit.data_ptr, buffer.data() + blocks * c.stored) << c.mode;
        // The read's own result follows its data and is collected here, before the next format
        // sends another command.
        std::vector<std::uint8_t> result(DRIVE_RESULT_SIZE, 0xFF);
        EXPECT_TRUE(read_result(&adapter, &unit, result.data(), ULONG(result.size())));
        EXPECT_EQ(result[0], 0x00) << c.mode;
        EnableAttnInterruptOnly(&adapter);

        std::uint8_t frame[2352];
        for (ULONG b = 0; b < blocks; ++b) {
            // The reference comes straight from the disc, bypassing the drive and the link.
            ASSERT_TRUE(rig->drive().disc()->read_frame(first + LONG(b), frame));
            EXPECT_EQ(std::memcmp(buffer.data() + b * c.stored, frame + c.frame_offset, c.stored),
                      0)
                << "mode " << c.mode << " block " << b;
        }
        for (std::size_t i = blocks * c.stored; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xEE);
        // The request block and buffer end with this pass of the loop, so the unit must not go on
        // pointing at them.
        unit.current_srb = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Broken and vanished drives.

TEST_F(LinkWithDrive, ResetNeverAnsweredEndsTheWaitAtItsBound) {
    faults().set_reset_attention_missing(true);
    Nanos before = now();
    reset_drive(&adapter, &unit);
    EXPECT_FALSE(drive_reset_delay(&adapter, &unit));
    Nanos waited = now() - before;
    EXPECT_GT(waited, 4 * kSecond);  // far beyond the drive's own 0.4 s
    EXPECT_LT(waited, 7 * kSecond);
    // No attention came, so the reset still counts as pending, but the drive is marked down.
    EXPECT_EQ(drive().reset_pending, 1);
    EXPECT_EQ(drive().attention_state, ATTN_STATE_DOWN);
}

TEST_F(LinkWithDrive, AttentionThatNeverClearsFailsTheCommandNotTheMachine) {
    reset_and_settle();
    faults().set_stuck_attention(true);
    // With the stuck fault on, this attention cannot be cleared, so every wait for it to go away
    // has to end at its own limit.
    faults().raise_spurious_attention(0x22);
    rig->machine().run_for(10 * kMillisecond);
    // Forgets the commands of the set-up, so that the empty list below shows that the refused
    // command never reached the drive.
    rig->clear_drive_commands();

    Nanos before = now();
    handle_attention(&adapter);
    DRIVE_COMMAND cmd{1, DRV_REQUEST_MECH_STATUS, {}};
    EXPECT_FALSE(send_cmd(&adapter, &unit, &cmd));
    // The limit covers both calls together, the attention handling and the failed send.
    EXPECT_LT(now() - before, kSecond);
    EXPECT_TRUE(rig->drive_commands(0).empty());

    // Once the drive behaves again, the same command goes through.
    faults().set_stuck_attention(false);
    bool ok = false;
    exchange({DRV_REQUEST_MECH_STATUS}, DRIVE_RESULT_SIZE, &ok);
    EXPECT_TRUE(ok);
}

TEST_F(LinkWithDrive, VanishedDriveIsMarkedDownAndCommandsFail) {
    reset_and_settle();
    // Set by hand to a state that claims a readable disc, so that the fall to DISC_UNKNOWN can be
    // seen.
    drive().disc_state = DISC_TOC_READY;
    faults().set_drive_gone(true);

    Nanos before = now();
    handle_attention(&adapter);
    EXPECT_EQ(drive().attention_state, ATTN_STATE_DOWN);
    EXPECT_EQ(drive().disc_state, DISC_UNKNOWN);
    DRIVE_COMMAND cmd{1, DRV_REQUEST_MECH_STATUS, {}};
    EXPECT_FALSE(send_cmd(&adapter, &unit, &cmd));
    EXPECT_LT(now() - before, kSecond);
    std::vector<std::uint8_t> buffer(DRIVE_RESULT_SIZE, 0xFF);
    // Each entry point is tried on its own, because one may be called without the others having
    // failed first: sending, reading a result and probing must all report failure.
    EXPECT_FALSE(read_result(&adapter, &unit, buffer.data(), ULONG(buffer.size())));
    EXPECT_FALSE(check_for_drive(&adapter, &unit));
}

}  // namespace
