// Drive set-up, bring-up, table of contents and the state gate, through the port driver and
// the drive model.
#include <cstdint>
#include <vector>

#include "devices/synthetic_disc.h"
#include "tests/support/command_log.h"
#include "tests/support/discs.h"
#include "tests/support/kova_system.h"

using namespace kova;
using kova::test::adapter_of;
using kova::test::CommandLog;
using kova::test::data_disc;
using kova::test::unit_of;

namespace {

constexpr std::int32_t kLeadout30min = 30 * 60 * 75 - 150;  // lead-out at 30:00:00

using cdb::read_capacity;
// The header of block 0, in block form.
std::vector<std::uint8_t> read_header() {
    return cdb::read_header(false, 0, 8);
}
std::vector<std::uint8_t> stop_unit() {
    return cdb::start_stop_unit(false, false);
}

// The first request sets the drive up and takes the report of what its reset found (a
// medium change with a disc in, not ready without).
void bring_up(rig::Rig& r) {
    r.execute(test::test_unit_ready());
    ASSERT_EQ(adapter_of(r)->drive[0].initialized, 1);
}

const DRIVE_INFO& drive0(rig::Rig& r) {
    return adapter_of(r)->drive[0];
}

}  // namespace

TEST(SetupBringUp, FirstRequestResetsSpinsUpWritesDefaultsAndLoadsToc) {
    rig::Rig r(test::one_drive(data_disc(kLeadout30min, 3)));
    CommandLog log(r);
    auto first = r.execute(test::test_unit_ready());
    EXPECT_SENSE(first, 0x06, 0x29, 0x00);  // the power-on reset, reported as one
    auto ready = r.execute(test::test_unit_ready());
    EXPECT_TRUE(ready.ok());

    ASSERT_FALSE(log.sent().empty());
    EXPECT_EQ(log.sent().front().opcode, DRV_SPIN_UP);
    EXPECT_GE(log.resets(), 1u);
    using P = std::vector<std::uint8_t>;
    auto writes = log.parameter_writes();
    ASSERT_GE(writes.size(), 6u);
    EXPECT_EQ(std::vector<P>(writes.begin(), writes.begin() + 6),
              (std::vector<P>{{PARM_BUFFER_OFFSET, 8},
                              {PARM_DRIVE_FLAGS, 7},
                              {PARM_1, 1},
                              {PARM_INACTIVITY_TIMER, 11},
                              {PARM_AUDIO_ROUTING, 9},
                              {PARM_VOLUME, 255, 255}}));
    EXPECT_GE(log.count(DRV_SPIN_UP), 2u);

    const DRIVE_INFO& d = drive0(r);
    EXPECT_EQ(d.toc_valid, 1u);
    EXPECT_GE(d.disc_state, DISC_TOC_READY);
    EXPECT_EQ(d.last_msf[0], 29);
    EXPECT_EQ(d.last_msf[1], 59);
    EXPECT_EQ(d.last_msf[2], 74);
    EXPECT_EQ(d.drive_flags, 7);
    EXPECT_EQ(d.buffer_offset, 8);
    // The table as the host reads it: the last block before the lead-out, one session from
    // block 0.
    auto capacity = r.execute(read_capacity(), 8);
    ASSERT_TRUE(capacity.ok());
    EXPECT_EQ(cdb::be32(capacity.data, 0), std::uint32_t(kLeadout30min - 1));
    auto sessions = r.execute(cdb::read_toc(false, 0, 12, 1), 12);
    ASSERT_TRUE(sessions.ok());
    EXPECT_EQ(sessions.data[2], 1);  // first session
    EXPECT_EQ(sessions.data[3], 1);  // last session
    EXPECT_EQ(cdb::be32(sessions.data, 8), 0u);
    EXPECT_NO_FAULTS(r);
}

struct SpeedCase {
    const char* args;
    bool refuse_double;
    std::uint8_t offset;
    std::vector<std::uint8_t> flags_written;
    std::uint8_t flags_kept;
};

TEST(SetupBringUp, OffsetAndSpinReachParametersTwoAndFive) {
    const SpeedCase cases[] = {
        {"BASE = 340", false, 8, {7}, 7},
        {"BASE = 340 OFFSET = 5 SPIN = 1", false, 5, {3}, 3},
        {"BASE = 340 SPIN = 2", true, 8, {7, 3}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto options = test::one_drive(data_disc(kLeadout30min, 3));
        options.args = c.args;
        rig::Rig r(options);
        r.drive().faults().set_refuse_double_speed(c.refuse_double);
        CommandLog log(r);
        bring_up(r);
        std::vector<std::uint8_t> flags;
        std::vector<std::uint8_t> offsets;
        for (const auto& w : log.parameter_writes()) {
            if (w[0] == PARM_DRIVE_FLAGS)
                flags.push_back(w[1]);
            if (w[0] == PARM_BUFFER_OFFSET)
                offsets.push_back(w[1]);
        }
        ASSERT_FALSE(offsets.empty());
        EXPECT_EQ(offsets.front(), c.offset);
        ASSERT_GE(flags.size(), c.flags_written.size());
        EXPECT_EQ(std::vector<std::uint8_t>(flags.begin(), flags.begin() + c.flags_written.size()),
                  c.flags_written);
        EXPECT_EQ(drive0(r).drive_flags, c.flags_kept);
        EXPECT_EQ(drive0(r).buffer_offset, c.offset);
        EXPECT_TRUE(r.execute(test::test_unit_ready()).ok());
        EXPECT_NO_FAULTS(r);
    }
}

TEST(SetupBringUp, SessionCountAndLastSessionStart) {
    using devices::SyntheticDiscBuilder;
    using devices::TrackMode;
    struct Case {
        const char* name;
        devices::DiscPtr disc;
        std::int16_t sessions;
        std::int64_t gap;  // added to the previous session's lead-out; -1: no multi-session
    };
    Case cases[] = {
        {"single session", SyntheticDiscBuilder().data_track(5000).build(), 1, -1},
        // The multi-session type with one session: the last session is the first one.
        {"type 0x20, one session",
         SyntheticDiscBuilder().data_track(5000, TrackMode::Mode2Form1).disc_type(0x20).build(), 1,
         -1},
        {"two sessions",
         SyntheticDiscBuilder().data_track(5000).new_session().data_track(3000).build(), 2, 11400},
        {"three sessions",
         SyntheticDiscBuilder()
             .data_track(5000)
             .new_session()
             .data_track(3000)
             .new_session()
             .data_track(2000)
             .build(),
         3, 6900},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const devices::DiscLayout layout = c.disc->layout();
        rig::Rig r(test::one_drive(c.disc));
        bring_up(r);
        ASSERT_TRUE(r.execute(test::test_unit_ready()).ok());
        const UNIT_EXTENSION* u = unit_of(r);
        EXPECT_EQ(u->session_count, c.sessions);
        const std::int32_t leadout = layout.sessions.back().leadout;
        EXPECT_EQ(drive0(r).last_lba, std::uint32_t(leadout - 1));
        if (c.gap < 0) {
            EXPECT_EQ(u->last_session_start, 0u);
        } else {
            // One session: the gap counts from that session's own lead-out.
            std::size_t prev = layout.sessions.size() >= 2 ? layout.sessions.size() - 2 : 0;
            EXPECT_EQ(u->last_session_start, std::uint32_t(layout.sessions[prev].leadout + c.gap));
        }
        if (c.sessions >= 2) {
            // Where the drive model put the last session's first track.
            const auto& last = layout.sessions.back();
            EXPECT_EQ(u->last_session_start, std::uint32_t(layout.track(last.first_track)->start));
        }
        EXPECT_NO_FAULTS(r);
    }
}

TEST(SetupBringUp, EmptyDriveHasNoMedium) {
    rig::Rig r(test::one_drive(nullptr));
    bring_up(r);
    EXPECT_SENSE(r.execute(read_capacity(), 8), 0x02, 0x3A, 0x00);
    EXPECT_SENSE(r.execute(test::test_unit_ready()), 0x02, 0x3A, 0x00);
    EXPECT_LT(drive0(r).disc_state, DISC_STOPPED);
    EXPECT_NO_FAULTS(r);
}

// A spun-down disc (state 3) is what a bring-up tries to spin up.
class StoppedDisc : public ::testing::Test {
  protected:
    rig::Rig r{test::one_drive(data_disc(kLeadout30min, 3))};
    void SetUp() override {
        bring_up(r);
        ASSERT_TRUE(r.execute(stop_unit()).ok());
        r.machine().run_for(2 * platform::kSecond);
        ASSERT_EQ(drive0(r).disc_state, DISC_STOPPED);
    }
};

TEST_F(StoppedDisc, SpinUpThatNeverWorksGivesFifteenTriesFiveResetsThenNotReady) {
    r.drive().faults().fail_opcode(DRV_SPIN_UP, 0x30);
    CommandLog log(r);
    EXPECT_SENSE(r.execute(read_capacity(), 8), 0x02, 0x04, 0x00);
    EXPECT_EQ(log.count(DRV_SPIN_UP), 15u);
    EXPECT_EQ(log.resets(), 5u);
    EXPECT_NO_FAULTS(r);
}

TEST_F(StoppedDisc, SpinUpSucceedingOnItsSecondTry) {
    r.drive().faults().fail_opcode(DRV_SPIN_UP, 0x30, 1);
    CommandLog log(r);
    auto capacity = r.execute(read_capacity(), 8);
    EXPECT_TRUE(capacity.ok());
    EXPECT_EQ(log.count(DRV_SPIN_UP), 2u);
    EXPECT_EQ(log.resets(), 0u);
    EXPECT_GE(drive0(r).disc_state, DISC_TOC_READY);
    EXPECT_NO_FAULTS(r);
}

TEST_F(StoppedDisc, ReadHeaderBelowTocReadyIsRefusedWithoutBringUp) {
    CommandLog log(r);
    EXPECT_SENSE(r.execute(read_header(), 8), 0x02, 0x04, 0x00);
    // The auto REQUEST SENSE sends nothing to the drive either.
    EXPECT_TRUE(log.sent().empty());
    EXPECT_EQ(drive0(r).disc_state, DISC_STOPPED);
    EXPECT_NO_FAULTS(r);
}

TEST(SetupGate, MediumChangeReportedOnceWithRequestSenseAndInquiryPassing) {
    auto options = test::one_drive(data_disc(kLeadout30min, 3));
    options.auto_sense = false;
    rig::Rig r(options);
    bring_up(r);
    ASSERT_TRUE(r.execute(test::request_sense()).ok());  // the report of the first failure
    ASSERT_TRUE(r.execute(test::test_unit_ready()).ok());

    r.drive().remove();
    r.drive().insert(data_disc(4000, 3));
    r.machine().run_for(3 * platform::kSecond);
    ASSERT_TRUE(r.execute(test::inquiry(36), 36).ok());
    ASSERT_EQ(drive0(r).attention_state, ATTN_STATE_MEDIA_CHANGED);

    auto sense = r.execute(test::request_sense(18), 18);
    EXPECT_TRUE(sense.ok());
    EXPECT_TRUE(r.execute(test::inquiry(36), 36).ok());
    EXPECT_EQ(drive0(r).attention_state, ATTN_STATE_MEDIA_CHANGED);

    auto attention = r.execute(test::test_unit_ready());
    EXPECT_EQ(attention.scsi_status, SCSISTAT_CHECK_CONDITION);
    auto reported = r.execute(test::request_sense(18), 18);
    ASSERT_TRUE(reported.ok());
    EXPECT_EQ(reported.data[2], 0x06);
    EXPECT_EQ(reported.data[12], 0x28);
    EXPECT_EQ(reported.data[13], 0x00);

    // The gate brings the new disc up and loads its table.
    EXPECT_TRUE(r.execute(read_capacity(), 8).ok());
    EXPECT_EQ(drive0(r).last_lba, 3999u);
    EXPECT_NO_FAULTS(r);
}

TEST(SetupGate, ThreeFruitlessBringUpsGiveHardwareError) {
    rig::Rig r(test::one_drive(data_disc(kLeadout30min, 3)));
    // The drive never reads the table of contents: every bring-up ends spinning at state 5.
    r.drive().faults().fail_opcode(DRV_READ_TOC, 0x30);
    bring_up(r);
    CommandLog log(r);
    EXPECT_SENSE(r.execute(read_capacity(), 8), 0x04, 0x00, 0x00);
    EXPECT_EQ(drive0(r).disc_state, DISC_SPINNING);
    EXPECT_EQ(log.count(DRV_READ_TOC), 3u);
    EXPECT_NO_FAULTS(r);
}

TEST(SetupBringUp, PreventSurvivesADeviceReset) {
    rig::Rig r(test::one_drive(data_disc(kLeadout30min, 3)));
    bring_up(r);
    ASSERT_TRUE(r.execute({0x1E, 0, 0, 0, 0x01, 0}).ok());
    ASSERT_EQ(drive0(r).drive_flags & DRIVE_FLAG_REMOVAL_ALLOWED, 0);
    ASSERT_TRUE(r.drive().locked());

    CommandLog log(r);
    auto reset = r.request(test::test_unit_ready(), 0, 0);
    reset.function = SRB_FUNCTION_RESET_DEVICE;
    r.machine().execute(reset);
    r.machine().run_until_idle();
    EXPECT_GE(log.resets(), 1u);
    EXPECT_EQ(drive0(r).drive_flags & DRIVE_FLAG_REMOVAL_ALLOWED, 0);
    EXPECT_TRUE(r.drive().locked());
    r.drive().press_eject();
    r.machine().run_for(3 * platform::kSecond);
    EXPECT_TRUE(r.drive().has_disc());
    EXPECT_NO_FAULTS(r);
}

TEST(SetupBringUp, DriveSilentAfterResetIsNoDeviceAndRetriedNextRequest) {
    rig::Rig r(test::one_drive(data_disc(kLeadout30min, 3)));
    r.drive().faults().set_reset_attention_missing(true);
    auto first = r.execute(test::test_unit_ready());
    EXPECT_EQ(first.status(), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(drive0(r).initialized, 0);
    // The wait is bounded: a few seconds of status reads, well inside the 10 s time-out.
    EXPECT_LT(first.completed_at - first.submitted_at, 6 * platform::kSecond);

    r.drive().faults().set_reset_attention_missing(false);
    bring_up(r);
    EXPECT_TRUE(r.execute(test::test_unit_ready()).ok());
    EXPECT_NO_FAULTS(r);
}

// A drive that answers its reset late is set up at its first request, as long as the resets
// of the drive paths wait for it: 3 s late on top of the reset's own 0.4 s.
TEST(SetupBringUp, DriveAnsweringItsResetLateIsSetUp) {
    rig::Rig r(test::one_drive(data_disc(kLeadout30min, 3)));
    r.drive().faults().set_reset_attention_delay(3 * platform::kSecond);
    auto first = r.execute(test::test_unit_ready());
    EXPECT_NE(first.status(), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(drive0(r).initialized, 1);
    EXPECT_TRUE(test::ready(r));
    // The device reset waits as long: the drive comes back from it too.
    auto reset = r.request(test::test_unit_ready(), 0, 0);
    reset.function = SRB_FUNCTION_RESET_DEVICE;
    EXPECT_TRUE(r.machine().execute(reset).ok());
    EXPECT_TRUE(test::ready(r));
    EXPECT_TRUE(r.execute(read_capacity(), 8).ok());
    EXPECT_NO_FAULTS(r);
}

// A medium change leaves the disc in the drive: TEST UNIT READY, polled as a class driver
// polls it, reports the change once and then brings the disc up, whether the drive loads a
// new disc by itself, waits to be told, or reports a change that never happened.
TEST(SetupBringUp, TestUnitReadyAfterAMediumChangeBringsTheDiscUp) {
    struct Case {
        const char* name;
        bool loads_by_itself;
        bool new_disc;  // a disc put in; otherwise a stray medium-changed attention
    };
    for (const Case& c :
         {Case{"waiting drive, new disc", false, true}, Case{"loading drive, new disc", true, true},
          Case{"waiting drive, stray 0x80", false, false},
          Case{"loading drive, stray 0x80", true, false}}) {
        SCOPED_TRACE(c.name);
        auto options = test::one_drive(data_disc(kLeadout30min, 3));
        options.drive_config.loads_by_itself = c.loads_by_itself;
        rig::Rig r(options);
        ASSERT_TRUE(test::ready(r));
        if (c.new_disc)
            r.drive().insert(data_disc(4000, 3));  // takes the old disc out first
        else
            r.drive().faults().raise_spurious_attention(0x80);
        r.machine().run_for(5 * platform::kSecond);

        int attentions = 0, polls = 0;
        platform::ScsiResult tur;
        for (; polls < 40; ++polls) {
            tur = r.execute(test::test_unit_ready());
            if (tur.ok())
                break;
            if (tur.sense_key() == 0x06)
                ++attentions;
            else
                EXPECT_SENSE(tur, 0x02, 0x04, 0x00);  // never "medium not present"
            r.machine().run_for(250 * platform::kMillisecond);
        }
        EXPECT_TRUE(tur.ok()) << "still not ready after " << polls << " polls";
        EXPECT_EQ(attentions, 1);
        EXPECT_TRUE(r.execute(read_capacity(), 8).ok());
        EXPECT_EQ(drive0(r).last_lba, c.new_disc ? 3999u : std::uint32_t(kLeadout30min - 1));
        EXPECT_NO_FAULTS(r);
    }
}
