// Recovery end to end: abort of an outstanding read, device and bus resets (the SRB ones and
// the port driver's own, after a request timed out), each bringing the drive back with the
// settings it had.
#include <gtest/gtest.h>

#include <cstring>

#include "devices/synthetic_disc.h"
#include "tests/support/discs.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;
using devices::TrackMode;
using platform::ScsiResult;

// Values written to each drive's control register, and the parameter-5 writes, as seen.
struct BusLog {
    // The observer holds a pointer to this object, so a BusLog must stay where it was built while
    // the rig runs. It sees writes from its construction on, which is why the tests build it after
    // the drive is ready.
    explicit BusLog(rig::Rig& r) {
        for (std::size_t i = 0; i < r.drive_count(); ++i)
            bases.push_back(r.drive(i).base());
        control.resize(bases.size());
        commands.resize(bases.size());
        r.machine().bus().add_observer([this](const platform::BusAccess& a) {
            if (a.kind != platform::BusAccess::Write8)
                return;
            // A command byte comes after its parameter bytes, so the bytes are gathered first and
            // judged when the command arrives. A command does not empty params; a control write
            // with CTL_CLEAR_PARAM does.
            for (std::size_t i = 0; i < bases.size(); ++i) {
                if (a.port == bases[i] + CONTROL_REG)
                    control[i].push_back(std::uint8_t(a.value));
                if (a.port == bases[i] + PARAM_REG)
                    params.push_back(std::uint8_t(a.value));
                if (a.port == bases[i] + CONTROL_REG && (a.value & CTL_CLEAR_PARAM))
                    params.clear();
                if (a.port == bases[i] + COMMAND_REG) {
                    commands[i].push_back(std::uint8_t(a.value));
                    // Exactly two bytes since the last clear, the parameter id and one value, make
                    // a write of the drive flags. PARM_DRIVE_FLAGS then 7 records 7, while a
                    // longer parameter write such as the volume, with two values, is passed over.
                    if (a.value == DRV_SET_PARAMETER && params.size() == 2 &&
                        params[0] == PARM_DRIVE_FLAGS)
                        flag_writes.push_back(params[1]);
                }
            }
        });
    }
    // Leaves params alone, because those bytes belong to a command that may still be on its way.
    // The bases stay too, so recording goes on with the same drives.
    void clear() {
        for (auto& c : control)
            c.clear();
        for (auto& c : commands)
            c.clear();
        flag_writes.clear();
    }
    bool reset_written(std::size_t drive) const {
        for (std::uint8_t v : control[drive])
            if (v & CTL_RESET)
                return true;
        return false;
    }
    // The port bases, control writes and commands share one index, the drive number. params and
    // flag_writes are not split by drive, so they tell which drive was meant only when one drive
    // is in use.
    std::vector<platform::Port> bases;
    std::vector<std::vector<std::uint8_t>> control, commands;
    std::vector<std::uint8_t> params, flag_writes;
};

// A drive parameter as the drive itself reports it (first and second value).
std::pair<std::uint8_t, std::uint8_t> drive_parameter(rig::Rig& r, std::uint8_t id,
                                                      std::uint8_t target = 0) {
    // Calls the driver directly instead of sending a request, so the drive must be selected by
    // hand. The selection is left changed: a test that checks current_drive has to do so before it
    // calls this.
    ADAPTER_EXTENSION* a = adapter_of(r);
    a->current_drive = target;
    UCHAR result[16] = {};
    EXPECT_EQ(get_current_parms(a, unit_of(r, target), id, result, sizeof result), ERR_NONE);
    return {result[2], result[3]};
}

// Settings a host may have changed, set as MODE SELECT and PREVENT would leave them.
void change_settings(rig::Rig& r, std::uint8_t target) {
    ADAPTER_EXTENSION* a = adapter_of(r);
    UNIT_EXTENSION* u = unit_of(r, target);
    // A failed assertion in here returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(r.execute({0x1E, 0, 0, 0, 1, 0}, 0, target).ok());  // PREVENT
    a->current_drive = target;
    ASSERT_EQ(set_drive_data_mode(a, u, DATA_MODE_2340), ERR_NONE);
    // The values differ from what set-up writes (volume 255 and 255, timer 11), so a reset that
    // merely put the defaults back would be caught. Left and right are unequal so that a swapped
    // pair shows as well.
    const UCHAR routing = ROUTE_CH1_OUT0 | ROUTE_CH0_OUT1, left = 0x80, right = 0x40;
    // The direct parameter writes below go to the drive, so the driver's own record of the
    // settings is filled in by hand to agree with it.
    u->audio_routing = u->audio_routing_sent = routing;
    u->volume_left = left;
    u->volume_right = right;
    u->inactivity_timer = 5;
    ASSERT_EQ(send_new_parms(a, u, PARM_AUDIO_ROUTING, &routing, nullptr), ERR_NONE);
    ASSERT_EQ(send_new_parms(a, u, PARM_VOLUME, &left, &right), ERR_NONE);
    ASSERT_EQ(send_new_parms(a, u, PARM_INACTIVITY_TIMER, &u->inactivity_timer, nullptr), ERR_NONE);
}

void expect_settings_kept(rig::Rig& r, const devices::Disc& disc, std::uint8_t target) {
    ASSERT_TRUE(ready(r, target));  // the reset is reported once, as a unit attention
    // The block length in effect, in the current block descriptor.
    ScsiResult modes = r.execute(cdb::mode_sense(0x01, 255), 255, target);
    ASSERT_TRUE(modes.ok());
    ASSERT_EQ(modes.data[3], 8);
    EXPECT_EQ(modes.data[9] << 16 | modes.data[10] << 8 | modes.data[11], 2340);
    EXPECT_TRUE(r.drive(target).locked());
    EXPECT_EQ(drive_parameter(r, PARM_AUDIO_ROUTING, target).first,
              ROUTE_CH1_OUT0 | ROUTE_CH0_OUT1);
    EXPECT_EQ(drive_parameter(r, PARM_VOLUME, target),
              (std::pair<std::uint8_t, std::uint8_t>{0x80, 0x40}));
    EXPECT_EQ(drive_parameter(r, PARM_INACTIVITY_TIMER, target).first, 5);
    EXPECT_FALSE(drive_parameter(r, PARM_READ_MODE, target).first & READ_MODE_2048);
    ScsiResult res = r.execute(read10(500, 3), 3 * 2340, target);
    ASSERT_TRUE(res.ok()) << rig::srb_status_name(res.srb_status) << " "
                          << rig::describe_sense(res.sense_key(), res.asc(), res.ascq());
    EXPECT_EQ(res.data, expected_data(disc, 500, 3, 2340));
}

// ---- Abort -------------------------------------------------------------------------------------

TEST(Abort, ReadThatMovedThreeOfEightBlocksIsCutToWhatMovedThenSingleSpeedForFiveReads) {
    devices::DiscPtr disc = data_disc(20000, 5);
    rig::Rig r(one_drive(disc));
    ASSERT_TRUE(ready(r));
    BusLog log(r);
    UNIT_EXTENSION* u = unit_of(r);

    auto read_id = r.machine().submit(r.request(read10(15000, 8), 8 * 2048, 0));
    for (int i = 0; i < 20000 && !(u->current_srb && u->block_count <= 5); ++i)
        r.machine().run_for(100 * platform::kMicrosecond);
    ASSERT_EQ(u->block_count, 5u);
    ASSERT_TRUE(r.machine().outstanding(read_id));

    platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
    abort.abort_target = read_id;
    ScsiResult aborted = r.machine().execute(abort);
    EXPECT_TRUE(aborted.ok());
    ScsiResult read = r.machine().result(read_id);
    ASSERT_TRUE(read.completed);
    EXPECT_EQ(read.status(), SRB_STATUS_ABORTED);
    EXPECT_EQ(read.transferred, 3u * 2048);
    EXPECT_EQ(std::vector<std::uint8_t>(read.data.begin(), read.data.begin() + 3 * 2048),
              expected_data(*disc, 15000, 3));
    EXPECT_TRUE(log.reset_written(0));
    EXPECT_EQ(u->current_srb, nullptr);
    EXPECT_EQ(u->previous_srb, nullptr);
    EXPECT_EQ(adapter_of(r)->drive[0].drive_flags, DRIVE_FLAG_ALWAYS | DRIVE_FLAG_REMOVAL_ALLOWED);

    // After the unit attention of the reset: five reads at single speed, then the sixth
    // switches double speed back on, once.
    ASSERT_TRUE(ready(r));
    for (int n = 1; n <= 6; ++n) {
        log.clear();
        ScsiResult res = r.execute(read10(100 + 10 * n, 2), 2 * 2048);
        ASSERT_TRUE(res.ok()) << "read " << n << " "
                              << rig::describe_sense(res.sense_key(), res.asc(), res.ascq());
        EXPECT_EQ(res.data, expected_data(*disc, 100 + 10 * n, 2));
        bool double_speed = adapter_of(r)->drive[0].drive_flags & DRIVE_FLAG_DOUBLE_SPEED;
        EXPECT_EQ(double_speed, n == 6) << "read " << n;
        EXPECT_EQ(log.flag_writes.size(), n == 6 ? 1u : 0u) << "read " << n;
    }
    EXPECT_NO_FAULTS(r);
}

// What an aborted read reports as moved is its whole blocks: not a block the drive cut short
// (its result lost, so nothing told the driver at once), and not the rest of a buffer larger
// than the transfer.
TEST(Abort, TransferCountsOnlyTheWholeBlocksMoved) {
    struct Case {
        const char* what;
        std::uint32_t blocks, buffer;
        bool cut;                   // block 5 cut after 252 bytes, its result lost
        std::uint32_t wait_blocks;  // otherwise abort once this many blocks are left
        std::uint32_t moved;
    } cases[] = {
        {"cut block", 12, 12 * 2048, true, 0, 5},
        {"large buffer", 8, 30000, false, 5, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        devices::DiscPtr disc = data_disc(20000, 6);
        rig::Rig r(one_drive(disc));
        ASSERT_TRUE(ready(r));
        UNIT_EXTENSION* u = unit_of(r);
        if (c.cut) {
            r.drive().faults().cut_block_short(5, 252);
            r.drive().faults().lose_next_results(1);
        }
        auto read_id = r.machine().submit(r.request(read10(2201, c.blocks), c.buffer, 0));
        if (c.cut) {
            r.machine().run_for(500 * platform::kMillisecond);  // the drive sends no more
        } else {
            for (int i = 0; i < 20000 && !(u->current_srb && u->block_count <= c.wait_blocks); ++i)
                r.machine().run_for(100 * platform::kMicrosecond);
            ASSERT_EQ(u->block_count, c.wait_blocks);
        }
        ASSERT_TRUE(r.machine().outstanding(read_id));
        platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
        abort.abort_target = read_id;
        ASSERT_TRUE(r.machine().execute(abort).ok());
        ScsiResult read = r.machine().result(read_id);
        ASSERT_TRUE(read.completed);
        EXPECT_EQ(read.status(), SRB_STATUS_ABORTED);
        EXPECT_EQ(read.transferred, c.moved * 2048);
        EXPECT_EQ(
            std::vector<std::uint8_t>(read.data.begin(), read.data.begin() + read.transferred),
            expected_data(*disc, 2201, c.moved));
        EXPECT_NO_FAULTS(r);
    }
}

// An abort resets the drive; the removal prevention the host asked for is put back, so the
// front-panel button still cannot eject the disc.
TEST(Abort, KeepsTheMediumLocked) {
    rig::Rig r(one_drive(data_disc(20000, 5)));
    ASSERT_TRUE(ready(r));
    ASSERT_TRUE(r.execute({0x1E, 0, 0, 0, 1, 0}).ok());  // PREVENT
    auto read_id = r.machine().submit(r.request(read10(15000, 100), 100 * 2048, 0));
    r.machine().run_for(50 * platform::kMillisecond);
    ASSERT_TRUE(r.machine().outstanding(read_id));
    platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
    abort.abort_target = read_id;
    ASSERT_TRUE(r.machine().execute(abort).ok());
    EXPECT_EQ(adapter_of(r)->drive[0].drive_flags & DRIVE_FLAG_REMOVAL_ALLOWED, 0);
    EXPECT_TRUE(r.drive().locked());
    r.drive().press_eject();
    r.machine().run_for(3 * platform::kSecond);
    EXPECT_TRUE(r.drive().has_disc());
    EXPECT_NO_FAULTS(r);
}

TEST(Abort, OfNothingOutstandingFailsWithoutResettingTheDrive) {
    rig::Rig r(one_drive(data_disc(20000, 5)));
    ASSERT_TRUE(ready(r));
    BusLog log(r);
    // A completed request, and no request at all.
    auto done = r.machine().submit(r.request(read10(10, 1), 2048, 0));
    ASSERT_TRUE(r.machine().wait(done).ok());
    log.clear();
    for (platform::RequestId target : {done, platform::RequestId{0}}) {
        platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
        abort.abort_target = target;
        ScsiResult res = r.machine().execute(abort);
        EXPECT_EQ(res.status(), SRB_STATUS_ABORT_FAILED);
    }
    EXPECT_FALSE(log.reset_written(0));
    EXPECT_TRUE(log.commands[0].empty());
    EXPECT_NO_FAULTS(r);
}

// ---- Resets ------------------------------------------------------------------------------------

TEST(Reset, DeviceResetRestoresEverySetting) {
    devices::DiscPtr disc = data_disc(20000, 8);
    rig::Rig r(one_drive(disc));
    ASSERT_TRUE(ready(r));
    change_settings(r, 0);
    BusLog log(r);
    ScsiResult res = r.machine().execute(srb_function(SRB_FUNCTION_RESET_DEVICE));
    EXPECT_TRUE(res.ok());
    EXPECT_TRUE(log.reset_written(0));
    EXPECT_EQ(adapter_of(r)->drive[0].irq_mask, IRQ_ATTENTION);
    expect_settings_kept(r, *disc, 0);
    EXPECT_NO_FAULTS(r);
}

TEST(Reset, BusResetRestoresBothDrivesAndKeepsTheCurrentDrive) {
    devices::DiscPtr first = data_disc(20000, 1), second = data_disc(20000, 2);
    rig::Rig r(two_drives(first, second));
    ASSERT_TRUE(ready(r, 0));
    ASSERT_TRUE(ready(r, 1));
    change_settings(r, 0);
    change_settings(r, 1);
    BusLog log(r);
    ScsiResult res = r.machine().execute(srb_function(SRB_FUNCTION_RESET_BUS, 1));
    EXPECT_TRUE(res.ok());
    EXPECT_EQ(adapter_of(r)->current_drive, 1);
    EXPECT_TRUE(log.reset_written(0));
    EXPECT_TRUE(log.reset_written(1));
    expect_settings_kept(r, *first, 0);
    expect_settings_kept(r, *second, 1);
    EXPECT_NO_FAULTS(r);
}

TEST(Reset, BusResetOfASecondDriveWithoutAUnitIsABareReset) {
    rig::RigOptions o = two_drives(data_disc(20000, 1), data_disc(20000, 2));
    o.load_driver = false;
    rig::Rig r(std::move(o));
    r.machine().config().units = {{0, 0, 0}};
    ASSERT_EQ(r.load(), 0);
    ASSERT_EQ(adapter_of(r)->drive_count, 2);
    ASSERT_TRUE(ready(r, 0));
    BusLog log(r);
    ScsiResult res = r.machine().execute(srb_function(SRB_FUNCTION_RESET_BUS, 0));
    EXPECT_TRUE(res.ok());
    std::vector<std::uint8_t> resets;
    for (std::uint8_t v : log.control[1])
        if (v != 0)
            resets.push_back(v);  // zeros: the interrupt routine masking every drive
    EXPECT_EQ(resets, std::vector<std::uint8_t>{CTL_RESET});
    EXPECT_TRUE(log.commands[1].empty());
    EXPECT_FALSE(log.commands[0].empty());  // drive 0 was spun up and restored
    EXPECT_EQ(adapter_of(r)->current_drive, 0);
    ASSERT_TRUE(ready(r, 0));
    EXPECT_TRUE(r.execute(read10(10, 1), 2048).ok());
    EXPECT_NO_FAULTS(r);
}

// A reset stops the drive's audio play; the driver's audio state follows, so reads (refused
// while audio plays) work again at once instead of failing NOT READY until a later play ends.
TEST(Reset, DuringAudioPlayEndsThePlayForTheDriver) {
    for (UCHAR function : {SRB_FUNCTION_RESET_DEVICE, SRB_FUNCTION_RESET_BUS}) {
        SCOPED_TRACE(int(function));
        devices::DiscPtr disc =
            SyntheticDiscBuilder().data_track(2000, TrackMode::Mode1, 7).audio_track(60.0).build();
        rig::Rig r(one_drive(disc));
        ASSERT_TRUE(ready(r));
        const std::int32_t audio = disc->layout().tracks[1].start;
        ASSERT_TRUE(r.execute(cdb::play_audio10(std::uint32_t(audio), 3000)).ok());
        r.machine().run_for(200 * platform::kMillisecond);  // a few frames played
        ASSERT_TRUE(r.drive().playing());

        ASSERT_TRUE(r.machine().execute(srb_function(function)).ok());
        r.machine().run_for(platform::kSecond);
        EXPECT_FALSE(r.drive().playing());
        ASSERT_TRUE(ready(r));  // the reset's unit attention
        // A read the driver took to run beside a play would fail NOT READY.
        ScsiResult res = r.execute(read10(100, 2), 2 * 2048);
        ASSERT_TRUE(res.ok()) << rig::describe_sense(res.sense_key(), res.asc(), res.ascq());
        EXPECT_EQ(res.data, expected_data(*disc, 100, 2));
        ScsiResult position = r.execute(cdb::read_sub_channel(1, 16), 16);
        ASSERT_TRUE(position.ok());
        EXPECT_EQ(position.data[1], 0x15);  // no play to report
        EXPECT_NO_FAULTS(r);
    }
}

TEST(Reset, PortDriverTimeOutRecoversADriveThatLostAResult) {
    devices::DiscPtr disc = data_disc(20000, 9);
    rig::Rig r(one_drive(disc));
    ASSERT_TRUE(ready(r));
    ASSERT_TRUE(r.execute(read10(10, 1), 2048).ok());
    r.drive().faults().lose_results_of(DRV_READ, 1);
    platform::ScsiRequest lost = r.request(read10(200, 4), 4 * 2048, 0);
    lost.timeout_seconds = 5;
    ScsiResult res = r.machine().execute(lost);
    ASSERT_TRUE(res.completed);
    EXPECT_EQ(res.status(), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(r.machine().timeouts(), 1u);
    EXPECT_EQ(unit_of(r)->current_srb, nullptr);
    EXPECT_EQ(adapter_of(r)->drive[0].irq_mask, IRQ_ATTENTION);

    ASSERT_TRUE(ready(r));
    ScsiResult again = r.execute(read10(200, 4), 4 * 2048);
    ASSERT_TRUE(again.ok()) << rig::srb_status_name(again.srb_status) << " "
                            << rig::describe_sense(again.sense_key(), again.asc(), again.ascq());
    EXPECT_EQ(again.data, expected_data(*disc, 200, 4));
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::test
