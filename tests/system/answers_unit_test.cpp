// Answers a class driver can trust, for the unit commands: INQUIRY at any allocation length
// (issue 23, item 6), an eject of a locked disc (item 7), START UNIT with no disc (item 9), the
// unit attention of a reset or power-on against that of a medium change (item 10), and REQUEST
// SENSE at any allocation length (the "also look at" list). Every request goes through the rig
// as a class driver sends it.
#include <cstring>
#include <functional>

#include "tests/support/discs.h"
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

using devices::SyntheticDiscBuilder;
using Bytes = std::vector<std::uint8_t>;

// INQUIRY is GOOD at any allocation length, with the first N bytes of the standard data (cut at
// the caller's buffer); byte 4 counts the 31 bytes of standard data after it, whatever N.
TEST_F(CommandsTest, InquiryAnswersAnyAllocationLength) {
    start(data_disc(6000, 3));
    Bytes standard = {0x05, 0x80, 0x02, 0x02, 31, 0, 0, 0};
    for (const char* s : {"KOVA    ", "CD-ROM CDR-2X   ", "1.02"})
        standard.insert(standard.end(), s, s + std::strlen(s));
    ASSERT_EQ(standard.size(), 36u);
    standard.resize(255, 0);  // nothing more to say: zeros up to the allocation
    struct Case {
        std::uint8_t allocation;
        std::uint32_t buffer;
    } cases[] = {{1, 64},  {4, 64},  {5, 64},  {7, 64},    {8, 64}, {9, 64},  {35, 64},
                 {36, 64}, {37, 64}, {96, 96}, {255, 255}, {36, 8}, {96, 36}, {5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "allocation " << int(c.allocation) << " into " << c.buffer);
        log_->clear();
        auto r = run(inquiry(c.allocation), c.buffer);
        ASSERT_TRUE(r.ok());
        const std::size_t n = std::min<std::size_t>(c.allocation, c.buffer);
        EXPECT_EQ(slice(r.data, 0, n), slice(standard, 0, n));
        for (std::size_t i = n; i < c.buffer; ++i)
            ASSERT_EQ(r.data[i], 0) << "byte " << i << " left as it was";
    }
    // Allocation 0 is GOOD with nothing moved, and the drive is not asked.
    log_->clear();
    EXPECT_TRUE(run(inquiry(0), 36).ok());
    EXPECT_TRUE(log_->opcodes().empty());
}

// PREVENT MEDIUM REMOVAL, then an eject: ILLEGAL REQUEST, medium removal prevented (5/53/02),
// before anything is sent, so the disc keeps spinning (a play keeps playing) and the next read
// does not wait for a spin-up. A drive that refuses the eject itself is reported the same way.
TEST_F(CommandsTest, EjectingALockedDiscIsRefusedAndTheDiscKeepsSpinning) {
    start(SyntheticDiscBuilder()
              .data_track(2000, devices::TrackMode::Mode1, 3)
              .audio_track(10.0)
              .build());
    ASSERT_TRUE(run(prevent_allow(1)).ok());
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "while a track plays" : "idle");
        if (playing) {
            ASSERT_TRUE(
                run(play_audio10(std::uint32_t(disc_->layout().track(2)->start), 600)).ok());
        }
        log_->clear();
        auto eject = run(start_stop_unit(false, true));
        EXPECT_SENSE(eject, 0x05, 0x53, 0x02);
        EXPECT_TRUE(log_->opcodes().empty()) << "nothing reaches the drive";
        EXPECT_TRUE(rig_->drive().has_disc());
        EXPECT_TRUE(rig_->drive().spinning());
        EXPECT_EQ(rig_->drive().playing(), playing);
    }
    ASSERT_TRUE(run(start_stop_unit(false, false)).ok());  // stops the play
    auto read = run(read10(16, 1), 2048);
    ASSERT_TRUE(read.ok());
    EXPECT_LT(read.completed_at - read.submitted_at, 500 * platform::kMillisecond);

    // The drive's own refusal (0x2A) names the same reason.
    ASSERT_TRUE(run(prevent_allow(0)).ok());
    rig_->drive().faults().fail_opcode(DRV_EJECT, 0x2A, 1);
    EXPECT_SENSE(run(start_stop_unit(false, true)), 0x05, 0x53, 0x02);
    EXPECT_TRUE(rig_->drive().has_disc());
    // Unlocked, the eject goes through.
    ASSERT_TRUE(run(start_stop_unit(false, true)).ok());
    rig_->machine().run_for(2 * platform::kSecond);
    EXPECT_FALSE(rig_->drive().has_disc());
}

// START UNIT with nothing to spin up says the medium is not present (2/3A/00), as TEST UNIT
// READY does, not HARDWARE ERROR.
TEST(UnitAnswers, StartUnitWithNoDiscSaysMediumNotPresent) {
    struct Case {
        const char* what;
        bool disc, eject_first;
        bool load_eject;
    } cases[] = {
        {"an empty drive", false, false, false},
        {"an empty drive, start with LoEj", false, false, true},
        {"a drive whose disc was ejected", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig::Rig r(one_drive(c.disc ? data_disc(6000, 3) : nullptr));
        r.execute(test_unit_ready());
        if (c.eject_first) {
            ASSERT_TRUE(ready(r));
            ASSERT_TRUE(r.execute(cdb::start_stop_unit(false, true)).ok());
            r.machine().run_for(2 * platform::kSecond);
        }
        EXPECT_SENSE(r.execute(cdb::start_stop_unit(true, c.load_eject)), 0x02, 0x3A, 0x00);
        EXPECT_SENSE(r.execute(test_unit_ready()), 0x02, 0x3A, 0x00);
        EXPECT_NO_FAULTS(r);
    }
    rig::Rig r(one_drive(data_disc(6000, 3)));
    ASSERT_TRUE(ready(r));
    EXPECT_TRUE(r.execute(cdb::start_stop_unit(true, false)).ok());
    EXPECT_NO_FAULTS(r);
}

// Every command that needs the disc, on a drive that holds none, says the medium is not
// present (2/3A/00), as TEST UNIT READY and START UNIT do: not NOT READY, LOGICAL UNIT NOT
// READY (2/04/00), which a class driver waits out as a unit becoming ready. (The same kind as
// START UNIT's, issue 23, item 9.)
TEST(UnitAnswers, CommandsThatNeedTheDiscSayMediumNotPresentWithNone) {
    struct Case {
        const char* what;
        Bytes cdb;
        std::uint32_t length;
    } cases[] = {
        {"READ(10)", read10(16, 1), 2048},
        {"READ(6)", cdb::read6(16, 1), 2048},
        {"SEEK(10)", cdb::seek10(16), 0},
        {"SEEK(6)", cdb::seek6(16), 0},
        {"REZERO UNIT", {0x01, 0, 0, 0, 0, 0}, 0},
        {"READ CAPACITY", cdb::read_capacity(), 8},
        {"READ TOC", cdb::read_toc(false, 0, 804), 804},
        {"READ SUB-CHANNEL", cdb::read_sub_channel(1, 16), 16},
        {"PLAY AUDIO(10)", cdb::play_audio10(0, 75), 0},
        {"PLAY AUDIO MSF", cdb::play_audio_msf({0, 2, 0}, {0, 3, 0}), 0},
        {"PAUSE/RESUME", cdb::pause_resume(true), 0},
        {"READ HEADER", cdb::read_header(false, 16, 8), 8},
    };
    for (bool ejected : {false, true}) {
        rig::Rig r(one_drive(ejected ? data_disc(6000, 3) : nullptr));
        r.execute(test_unit_ready());
        if (ejected) {
            ASSERT_TRUE(ready(r));
            ASSERT_TRUE(r.execute(cdb::start_stop_unit(false, true)).ok());
            r.machine().run_for(2 * platform::kSecond);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (ejected ? ", tray open" : ", empty"));
            EXPECT_SENSE(r.execute(c.cdb, c.length), 0x02, 0x3A, 0x00);
        }
        EXPECT_NO_FAULTS(r);
    }
}

// A reset or power-on with the same disc is reported once as 6/29/00 (power on, reset or bus
// device reset occurred); a real medium change as 6/28/00, also when a reset follows it before
// it was reported. REQUEST SENSE and INQUIRY leave either pending.
TEST(UnitAnswers, AResetIsReportedAsAResetAndAMediumChangeAsAChange) {
    struct Case {
        const char* what;
        std::function<void(rig::Rig&)> event;
        std::uint8_t asc;
    } cases[] = {
        {"power-on", [](rig::Rig&) {}, 0x29},
        {"device reset",
         [](rig::Rig& r) {
             ASSERT_TRUE(ready(r));
             ASSERT_TRUE(r.machine().execute(srb_function(SRB_FUNCTION_RESET_DEVICE)).ok());
         },
         0x29},
        {"bus reset",
         [](rig::Rig& r) {
             ASSERT_TRUE(ready(r));
             ASSERT_TRUE(r.machine().execute(srb_function(SRB_FUNCTION_RESET_BUS)).ok());
         },
         0x29},
        {"the port driver's bus reset after a time-out",
         [](rig::Rig& r) {
             ASSERT_TRUE(ready(r));
             r.drive().faults().lose_next_results(1);
             auto seek = r.execute(cdb::seek10(100));
             ASSERT_EQ(seek.status(), SRB_STATUS_BUS_RESET);
         },
         0x29},
        {"abort of an outstanding read",
         [](rig::Rig& r) {
             ASSERT_TRUE(ready(r));
             auto id = r.machine().submit(r.request(read10(3000, 200), 200 * 2048, 0));
             r.machine().run_for(100 * platform::kMillisecond);
             ASSERT_TRUE(r.machine().outstanding(id));
             platform::ScsiRequest abort = srb_function(SRB_FUNCTION_ABORT_COMMAND);
             abort.abort_target = id;
             ASSERT_TRUE(r.machine().execute(abort).ok());
             r.machine().take(id);
         },
         0x29},
        {"a disc swapped by hand",
         [](rig::Rig& r) {
             ASSERT_TRUE(ready(r));
             r.drive().insert(data_disc(6000, 9));
             r.machine().run_for(5 * platform::kSecond);
         },
         0x28},
        {"a disc swapped, then a device reset before the change was reported",
         [](rig::Rig& r) {
             ASSERT_TRUE(ready(r));
             r.drive().insert(data_disc(6000, 9));
             r.machine().run_for(5 * platform::kSecond);
             ASSERT_TRUE(r.machine().execute(srb_function(SRB_FUNCTION_RESET_DEVICE)).ok());
         },
         0x28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig::Rig r(one_drive(data_disc(6000, 3)));
        c.event(r);
        auto inq = r.execute(inquiry(36), 36);
        EXPECT_TRUE(inq.ok());
        auto sense = r.execute(request_sense(18), 18);
        EXPECT_TRUE(sense.ok());
        EXPECT_SENSE(r.execute(test_unit_ready()), 0x06, c.asc, 0x00);
        EXPECT_TRUE(ready(r)) << "reported once";
        EXPECT_TRUE(r.execute(test_unit_ready()).ok());
        EXPECT_NO_FAULTS(r);
    }
}

// REQUEST SENSE hands over the first N bytes of the sense data, N the allocation length (0:
// nothing), cut at the caller's buffer, and clears it in every case.
TEST(UnitAnswers, RequestSenseAnswersAnyAllocationLength) {
    rig::RigOptions o = one_drive(data_disc(6000, 3));
    o.auto_sense = false;
    rig::Rig r(o);
    r.execute(test_unit_ready());
    r.execute(request_sense(18), 18);
    ASSERT_TRUE(r.execute(test_unit_ready()).ok());
    const Bytes out_of_range = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x21, 0, 0, 0, 0, 0};
    for (std::uint32_t n : {0u, 1u, 2u, 7u, 8u, 13u, 14u, 17u, 18u, 19u, 96u, 252u, 255u}) {
        for (std::uint32_t buffer : {n, 18u, 255u}) {
            SCOPED_TRACE(testing::Message() << "allocation " << n << " into " << buffer);
            auto failed = r.execute(read10(6000, 1), 2048);
            ASSERT_EQ(failed.scsi_status, SCSISTAT_CHECK_CONDITION);
            auto sense = r.execute(request_sense(std::uint8_t(n)), buffer);
            ASSERT_TRUE(sense.ok());
            const std::size_t stored = std::min<std::size_t>({n, 18, buffer});
            EXPECT_EQ(slice(sense.data, 0, stored), slice(out_of_range, 0, stored));
            for (std::size_t i = stored; i < buffer; ++i)
                ASSERT_EQ(sense.data[i], 0) << i;
            // Cleared either way: the next one reports no sense.
            auto next = r.execute(request_sense(18), 18);
            EXPECT_EQ(next.data[2], 0);
            EXPECT_EQ(next.data[12], 0);
        }
    }
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::test
