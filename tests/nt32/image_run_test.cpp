// kova.sys itself, not the host-built driver: the cross-built image is loaded into this 32-bit
// process and driven through the port driver stand-in. Each scenario crosses the image
// boundary both ways (stdcall services called from the image, the image's routines called by
// the port driver), so a calling-convention, structure-layout or relocation fault shows up
// as a failed request, wrong data or a port-driver fault.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/synthetic_disc.h"
#include "nt/loader.h"
#include "tests/support/discs.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;
using devices::TrackMode;
using platform::ScsiResult;

using cdb::be32;

std::vector<std::uint8_t> user_data(std::uint32_t seed, std::int32_t lba, unsigned blocks) {
    std::vector<std::uint8_t> out(std::size_t(blocks) * 2048);
    for (unsigned i = 0; i < blocks; ++i)
        devices::synthetic_user_data(seed, lba + std::int32_t(i), &out[i * 2048], 2048);
    return out;
}

std::string describe(const ScsiResult& r) {
    return rig::srb_status_name(r.srb_status) + " " +
           rig::describe_sense(r.sense_key(), r.asc(), r.ascq());
}

// A freshly mapped kova.sys (so its writable data starts as the file has it) and a rig whose
// driver is that image's DriverEntry. The rig goes before the image it calls into.
class NtImageRun : public ::testing::Test {
  protected:
    void boot(rig::RigOptions options) {
        options.entry = image_.entry();
        rig_ = std::make_unique<rig::Rig>(std::move(options));
    }
    void boot_one(devices::DiscPtr disc, devices::DriveConfig config = {}) {
        rig::RigOptions o = one_drive(std::move(disc));
        o.drive_config = std::move(config);
        boot(std::move(o));
    }
    // TEST UNIT READY until GOOD: the first reports the power-on medium change.
    bool ready(std::uint8_t target = 0) {
        for (int i = 0; i < 3; ++i)
            if (rig_->execute(test_unit_ready(), 0, target).ok())
                return true;
        return false;
    }
    void TearDown() override {
        if (rig_) {
            EXPECT_NO_FAULTS(*rig_);
            EXPECT_EQ(rig_->machine().outstanding_count(), 0u);
        }
        rig_.reset();
    }

    nt::LoadedImage image_ = nt::LoadedImage::load_file(KOVA_SYS_PATH);
    std::unique_ptr<rig::Rig> rig_;
};

// ---- Loading and discovery -----------------------------------------------------------------

TEST_F(NtImageRun, DriverEntryFindsAProbedDriveAndServesIt) {
    // 0x340 is the first port probed, 0x230 a later one: the probe loop runs in the image.
    for (platform::Port port : {platform::Port{0x340}, platform::Port{0x230}}) {
        SCOPED_TRACE(port);
        rig_.reset();
        rig::RigOptions o = one_drive(data_disc(6000, 3));
        o.port = port;
        boot(std::move(o));
        EXPECT_EQ(rig_->effective_args(), "");  // nothing named: discovery probes
        EXPECT_EQ(rig_->load_status(), 0);      // STATUS_SUCCESS
        ASSERT_TRUE(rig_->adapter_found());
        EXPECT_EQ(rig_->machine().adapter_count(), 1u);
        ASSERT_TRUE(ready());
        EXPECT_FALSE(rig_->drive_commands(0).empty());
        ScsiResult r = rig_->execute(read10(16, 1), 2048);
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_EQ(r.data, user_data(3, 16, 1));
        EXPECT_NO_FAULTS(*rig_);
    }
}

TEST_F(NtImageRun, NothingToFindFailsTheLoad) {
    rig::RigOptions o = one_drive(data_disc(6000, 1));
    o.port = 0x2A0;  // not on the probe list,
    o.args = "";     // and not named
    boot(std::move(o));
    // The port driver's "no such device", returned as it is so that NT unloads the driver.
    EXPECT_EQ(std::uint32_t(rig_->load_status()), 0xC00000C0u);
    EXPECT_FALSE(rig_->adapter_found());
    EXPECT_EQ(rig_->machine().mapping_count(), 0u);
}

TEST_F(NtImageRun, NamedBaseWithTwoDrives) {
    boot(two_drives(data_disc(6000, 11), data_disc(6000, 12)));
    EXPECT_EQ(rig_->effective_args(), "BASE = 340 DRIVES = 2");
    EXPECT_EQ(rig_->load_status(), 0);
    ASSERT_EQ(rig_->machine().adapter_count(), 1u);
    for (std::uint8_t target : {1, 0}) {
        SCOPED_TRACE(int(target));
        ASSERT_TRUE(ready(target));
        ScsiResult r = rig_->execute(read10(100 + target, 4), 4 * 2048, target);
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_EQ(r.data, user_data(11 + target, 100 + target, 4));
    }
}

// The sound cards are found and programmed through the image's word and byte port services.
TEST_F(NtImageRun, SoundCardsAreProgrammedAndServe) {
    boot([] {
        rig::RigOptions o = one_drive(data_disc(6000, 31));
        o.board = rig::Board::EchoSpeech;
        o.irq = 10;
        return o;
    }());
    EXPECT_EQ(rig_->load_status(), 0);
    ASSERT_NE(rig_->echo_board(), nullptr);
    EXPECT_EQ(rig_->echo_board()->config_word(), std::uint16_t{0x3400 + 0x28});
    EXPECT_EQ(rig_->echo_board()->interrupt_level(), 10u);
    ASSERT_TRUE(ready());
    ScsiResult echo = rig_->execute(read10(16, 2), 2 * 2048);
    ASSERT_TRUE(echo.ok()) << describe(echo);
    EXPECT_EQ(echo.data, user_data(31, 16, 2));
    EXPECT_NO_FAULTS(*rig_);

    rig_.reset();
    rig::RigOptions o = two_drives(data_disc(6000, 32), data_disc(6000, 33));
    o.board = rig::Board::MediaVision;
    o.port = 0x388;
    boot(std::move(o));
    EXPECT_EQ(rig_->load_status(), 0);
    ASSERT_NE(rig_->media_vision_board(), nullptr);
    EXPECT_EQ(rig_->media_vision_board()->interrupt_level(), 5u);
    for (std::uint8_t target : {0, 1}) {
        SCOPED_TRACE(int(target));
        ASSERT_TRUE(ready(target));
        ScsiResult r = rig_->execute(read10(200, 1), 2048, target);
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_EQ(r.data, user_data(32 + target, 200, 1));
    }
}

// ---- Commands ------------------------------------------------------------------------------

TEST_F(NtImageRun, UnitReadyInquiryAndCapacity) {
    devices::DriveConfig config;
    config.vendor = "ACME";
    config.product = "QUADSPIN 4X";
    config.revision = "9.99";
    boot_one(data_disc(4321, 5), config);

    ScsiResult first = rig_->execute(test_unit_ready());
    EXPECT_SENSE(first, 0x06, 0x29, 0x00);  // the power-on reset, with the disc in
    EXPECT_TRUE(rig_->execute(test_unit_ready()).ok());

    ScsiResult inq = rig_->execute(inquiry(36), 36);
    ASSERT_TRUE(inq.ok()) << describe(inq);
    EXPECT_EQ(inq.data[0], 0x05);  // CD-ROM
    EXPECT_EQ(inq.data[1], 0x80);  // removable
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 12), "ACME");
    EXPECT_EQ(std::string(inq.data.begin() + 16, inq.data.begin() + 27), "QUADSPIN 4X");
    EXPECT_EQ(std::string(inq.data.begin() + 32, inq.data.begin() + 36), "9.99");

    ScsiResult cap = rig_->execute(cdb::read_capacity(), 8);
    ASSERT_TRUE(cap.ok()) << describe(cap);
    EXPECT_EQ(be32(cap.data, 0), 4320u);  // last block
    EXPECT_EQ(be32(cap.data, 4), 2048u);
}

TEST_F(NtImageRun, ReadTocDescribesTheDisc) {
    devices::DiscPtr disc = SyntheticDiscBuilder()
                                .data_track(2000, TrackMode::Mode1, 2)
                                .audio_track_blocks(900)
                                .audio_track_blocks(900)
                                .build();
    boot_one(disc);
    ASSERT_TRUE(ready());
    ScsiResult r = rig_->execute(cdb::read_toc(false, 0, 804), 804);
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ((r.data[0] << 8) | r.data[1], 34);  // 2 + four descriptors
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 3);
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const std::size_t d = 4 + 8 * std::size_t(n - 1);
        EXPECT_EQ(r.data[d + 1], n == 1 ? 0x14 : 0x10);
        EXPECT_EQ(r.data[d + 2], n);
        EXPECT_EQ(be32(r.data, d + 4), std::uint32_t(disc->layout().track(n)->start));
    }
    EXPECT_EQ(be32(r.data, 28 + 4), std::uint32_t(disc->layout().leadout()));
}

TEST_F(NtImageRun, ReadsReturnTheDiscsBytes) {
    boot_one(data_disc(6000, 21));
    ASSERT_TRUE(ready());
    struct Case {
        std::uint32_t lba;
        std::uint16_t blocks;
    } cases[] = {{0, 1}, {16, 16}, {3000, 27}, {5999, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        ScsiResult r = rig_->execute(read10(c.lba, c.blocks), c.blocks * 2048u);
        ASSERT_TRUE(r.ok()) << describe(r);
        EXPECT_EQ(r.transferred, c.blocks * 2048u);
        EXPECT_EQ(r.data, user_data(21, std::int32_t(c.lba), c.blocks));
    }
    // Past the last block: refused with sense, which the port driver fetched from the image.
    EXPECT_SENSE(rig_->execute(read10(6000, 1), 2048), 0x05, 0x21, 0x00);
}

TEST_F(NtImageRun, RawFramesAfterModeSelect) {
    boot_one(data_disc(1000, 8));
    ASSERT_TRUE(ready());
    ScsiResult sel = rig_->execute_out(cdb::mode_select(12), cdb::mode_select_list(2352));
    ASSERT_TRUE(sel.ok()) << describe(sel);
    ScsiResult r = rig_->execute(read10(10, 2), 2 * 2352);
    ASSERT_TRUE(r.ok()) << describe(r);
    const std::vector<std::uint8_t> sync = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto frame = r.data.begin() + i * 2352;
        EXPECT_EQ(std::vector<std::uint8_t>(frame, frame + 12), sync);
        EXPECT_EQ(frame[15], 1);  // mode 1
        EXPECT_EQ(std::vector<std::uint8_t>(frame + 16, frame + 16 + 2048),
                  user_data(8, 10 + i, 1));
    }
}

TEST_F(NtImageRun, AudioPlayMovesTheSubChannelPosition) {
    boot_one(SyntheticDiscBuilder().audio_track(30.0).build());
    ASSERT_TRUE(ready());
    ScsiResult play = rig_->execute(cdb::play_audio10(0, 1500));
    ASSERT_TRUE(play.ok()) << describe(play);
    ScsiResult a = rig_->execute(cdb::read_sub_channel(1, 16), 16);
    rig_->machine().run_for(2 * platform::kSecond);
    ScsiResult b = rig_->execute(cdb::read_sub_channel(1, 16), 16);
    ASSERT_TRUE(a.ok() && b.ok()) << describe(a) << " / " << describe(b);
    EXPECT_TRUE(rig_->drive().playing());
    EXPECT_EQ(b.data[1], 0x11);  // play in progress
    EXPECT_EQ(b.data[6], 1);     // track 1
    const std::int32_t moved = std::int32_t(be32(b.data, 8)) - std::int32_t(be32(a.data, 8));
    EXPECT_GT(moved, 100);  // about 150 frames in two seconds
    EXPECT_LT(moved, 200);
}

// ---- Recovery ------------------------------------------------------------------------------

TEST_F(NtImageRun, AbortOfAnOutstandingRead) {
    boot_one(data_disc(20000, 9));
    ASSERT_TRUE(ready());
    platform::RequestId read =
        rig_->machine().submit(rig_->request(read10(15000, 64), 64 * 2048, 0));
    rig_->machine().run_for(200 * platform::kMillisecond);  // seeking and reading
    ASSERT_TRUE(rig_->machine().outstanding(read));

    platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
    abort.abort_target = read;
    ScsiResult aborted = rig_->machine().execute(abort);
    EXPECT_TRUE(aborted.ok()) << describe(aborted);
    ScsiResult r = rig_->machine().result(read);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status(), SRB_STATUS_ABORTED);
    EXPECT_LT(r.transferred, 64u * 2048);
    EXPECT_EQ(r.transferred % 2048, 0u);
    // Whatever moved before the abort is the disc's data.
    EXPECT_EQ(std::vector<std::uint8_t>(r.data.begin(), r.data.begin() + r.transferred),
              user_data(9, 15000, r.transferred / 2048));

    ASSERT_TRUE(ready());
    ScsiResult again = rig_->execute(read10(15000, 4), 4 * 2048);
    ASSERT_TRUE(again.ok()) << describe(again);
    EXPECT_EQ(again.data, user_data(9, 15000, 4));
}

// The image's interrupt routine with an attention that never clears: it gives up after its
// bound and leaves the drive's attention interrupt off, so the machine runs on.
TEST_F(NtImageRun, AttentionThatNeverClearsDoesNotStormTheInterrupt) {
    boot_one(data_disc(2000, 12));
    ASSERT_TRUE(ready());
    const std::uint64_t edges = rig_->machine().irq().rising_edges();
    rig_->drive().faults().set_stuck_attention(true);
    rig_->drive().faults().raise_spurious_attention(0x22);
    rig_->machine().run_for(platform::kSecond);
    EXPECT_LE(rig_->machine().irq().rising_edges() - edges, 2u);
    EXPECT_TRUE(rig_->execute(test_unit_ready()).ok());
    rig_->drive().faults().set_stuck_attention(false);
    ScsiResult r = rig_->execute(read10(100, 2), 2 * 2048);
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r.data, user_data(12, 100, 2));
}

TEST_F(NtImageRun, BusResetDuringARead) {
    boot_one(data_disc(20000, 10));
    ASSERT_TRUE(ready());
    platform::RequestId read =
        rig_->machine().submit(rig_->request(read10(12000, 32), 32 * 2048, 0));
    rig_->machine().run_for(100 * platform::kMillisecond);
    ASSERT_TRUE(rig_->machine().outstanding(read));

    ScsiResult reset = rig_->machine().execute(srb_function(SRB_FUNCTION_RESET_BUS));
    EXPECT_TRUE(reset.ok()) << describe(reset);
    ScsiResult r = rig_->machine().result(read);
    ASSERT_TRUE(r.completed);
    EXPECT_NE(r.status(), SRB_STATUS_SUCCESS);
    EXPECT_GE(rig_->machine().resets_detected(), 1u);

    ASSERT_TRUE(ready());  // the reset is reported once, as a unit attention
    ScsiResult again = rig_->execute(read10(12000, 8), 8 * 2048);
    ASSERT_TRUE(again.ok()) << describe(again);
    EXPECT_EQ(again.data, user_data(10, 12000, 8));
}

}  // namespace
}  // namespace kova::test
