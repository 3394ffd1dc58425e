// Request intake through the port driver: refused addresses and functions, routing, unknown
// opcodes and REQUEST SENSE.
#include <cstring>
#include <set>
#include <vector>

#include "devices/synthetic_disc.h"
#include "tests/support/kova_system.h"

using namespace kova;
using kova::test::adapter_of;
using kova::test::unit_of;

namespace {

// With automatic sense off, a failed command's sense data stays in the unit until a REQUEST SENSE
// fetches it, so the tests can read and clear it themselves.
rig::RigOptions no_auto_sense() {
    auto o = test::one_drive(devices::SyntheticDiscBuilder().data_track(3000).build());
    o.auto_sense = false;
    return o;
}

// Set up and past the first report, so later requests start from a clean unit.
void settle(rig::Rig& r) {
    // The first result is ignored because the unit may still have something to report; the REQUEST
    // SENSE then takes that report away, and only the second TEST UNIT READY has to succeed.
    r.execute(test::test_unit_ready());
    r.execute(test::request_sense());
    ASSERT_TRUE(r.execute(test::test_unit_ready()).ok());
}

// Builds the request without sending it, so a test can change the function or the address before
// handing it to the machine.
platform::ScsiRequest request(rig::Rig& r, std::vector<std::uint8_t> cdb, std::uint32_t length) {
    return r.request(cdb, length, 0);
}

}  // namespace

TEST(IntakeRequests, RefusedRequestsChangeNothingAndTheNextIsTaken) {
    rig::Rig r(no_auto_sense());
    settle(r);
    // Gives the sense record known content, so a refused request that cleared or rewrote it would
    // show up in the comparison below.
    setup_sense_data(adapter_of(r), unit_of(r), ERR_SEEK_FAILED);  // marks the sense data
    struct Case {
        const char* name;
        std::uint8_t function, path, target, lun;
        std::uint8_t status;
    };
    // Each case spoils one field of an otherwise good request to path 0, target 0, unit 0, so the
    // status expected can only come from that field.
    const Case cases[] = {
        {"no such unit", SRB_FUNCTION_EXECUTE_SCSI, 0, 0, 1, SRB_STATUS_NO_DEVICE},
        {"path", SRB_FUNCTION_EXECUTE_SCSI, 1, 0, 0, SRB_STATUS_NO_DEVICE},
        {"target past the drives", SRB_FUNCTION_EXECUTE_SCSI, 0, 1, 0,
         SRB_STATUS_INVALID_TARGET_ID},
        {"function not served", SRB_FUNCTION_IO_CONTROL, 0, 0, 0, SRB_STATUS_BAD_FUNCTION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UNIT_EXTENSION before;
        // A copy is needed because unit_of gives the live record, which the request could change.
        std::memcpy(&before, unit_of(r), sizeof(before));
        std::uint8_t drive_before = adapter_of(r)->current_drive;
        auto req = request(r, test::test_unit_ready(), 0);
        req.function = c.function;
        req.path = c.path;
        req.target = c.target;
        req.lun = c.lun;
        auto result = r.machine().execute(req);
        EXPECT_TRUE(result.completed);
        EXPECT_EQ(result.status(), c.status);
        // The refusal is carried by the SRB status alone; the SCSI status stays good and no sense
        // data is made for it.
        EXPECT_EQ(result.scsi_status, SCSISTAT_GOOD);
        UNIT_EXTENSION* after = unit_of(r);
        EXPECT_EQ(std::memcmp(after->sense, before.sense, SENSE_DATA_SIZE), 0);
        // The refused request must not stay current, or the unit would look busy to the INQUIRY
        // that follows.
        EXPECT_EQ(after->current_srb, nullptr);
        EXPECT_EQ(after->previous_srb, before.previous_srb);
        // An address refusal leaves even the last completer as it was, while an unserved function
        // records its own completer.
        if (c.status != SRB_STATUS_BAD_FUNCTION) {
            EXPECT_EQ(after->last_completer, before.last_completer);
            EXPECT_EQ(adapter_of(r)->current_drive, drive_before);
        } else {
            EXPECT_EQ(after->last_completer, KOVA_COMPLETER(NonSupportedSrbFunction));
        }
        // Shows that the next request is taken; the sense data is then marked again because a
        // served command may have changed it.
        EXPECT_TRUE(r.execute(test::inquiry(36), 36).ok());
        setup_sense_data(adapter_of(r), unit_of(r), ERR_SEEK_FAILED);
    }
    EXPECT_NO_FAULTS(r);
}

TEST(IntakeRequests, EverySrbFunctionIsRouted) {
    rig::Rig r(no_auto_sense());
    settle(r);
    const std::set<int> served = {SRB_FUNCTION_EXECUTE_SCSI, SRB_FUNCTION_ABORT_COMMAND,
                                  SRB_FUNCTION_RESET_BUS, SRB_FUNCTION_RESET_DEVICE};
    for (int function = 0; function <= 0x15; ++function) {
        SCOPED_TRACE(function);
        auto req = request(r, test::test_unit_ready(), 0);
        req.function = std::uint8_t(function);
        auto result = r.machine().execute(req);
        // Lets whatever the function started finish before the driver's state is read and the next
        // function goes out.
        r.machine().run_until_idle();
        EXPECT_TRUE(result.completed);
        if (served.count(function)) {
            // A served function need not succeed here; it must only not be turned away as
            // unsupported.
            EXPECT_NE(result.status(), SRB_STATUS_BAD_FUNCTION);
            EXPECT_NE(unit_of(r)->last_completer, KOVA_COMPLETER(NonSupportedSrbFunction));
        } else {
            EXPECT_EQ(result.status(), SRB_STATUS_BAD_FUNCTION);
            EXPECT_EQ(unit_of(r)->last_completer, KOVA_COMPLETER(NonSupportedSrbFunction));
        }
        // Every function rewrites the drive's enables to attention only on the way in.
        EXPECT_EQ(adapter_of(r)->drive[0].irq_mask & IRQ_ATTENTION, IRQ_ATTENTION);
    }
    EXPECT_NO_FAULTS(r);
}

TEST(IntakeRequests, UnknownOpcodesFailAsInvalidOperationCode) {
    rig::Rig r(no_auto_sense());
    settle(r);
    // Built from the driver's own table, so an opcode added there drops out of this test by
    // itself. Entry 0 is skipped and does not make its opcode known.
    std::set<int> known;
    for (int i = 1; i < LOOKUP_TABLE_ENTRIES; ++i)
        known.insert(lookup_table[i].opcode);
    for (int op = 0; op < 256; ++op) {
        if (known.count(op))
            continue;
        SCOPED_TRACE(op);
        auto failed = r.execute({std::uint8_t(op), 0, 0, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(failed.status(), SRB_STATUS_ERROR);
        EXPECT_EQ(failed.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(unit_of(r)->last_completer, KOVA_COMPLETER(unsupported_cmd));
        // Checks for ILLEGAL REQUEST with invalid operation code, and empties the sense data
        // before the next opcode is tried.
        auto sense = r.execute(test::request_sense(18), 18);
        ASSERT_TRUE(sense.ok());
        EXPECT_EQ(sense.data[2], 0x05);
        EXPECT_EQ(sense.data[12], 0x20);
        EXPECT_EQ(sense.data[13], 0x00);
    }
    EXPECT_NO_FAULTS(r);
}

TEST(IntakeRequests, UnknownOpcodeLeavesAPendingMediumChangeForTheNextCommand) {
    rig::Rig r(no_auto_sense());
    settle(r);
    // Sets the pending change by hand, with no disc swap in the drive model.
    adapter_of(r)->drive[0].attention_state = ATTN_STATE_MEDIA_CHANGED;
    EXPECT_EQ(r.execute({0xFF, 0, 0, 0, 0, 0}).status(), SRB_STATUS_ERROR);
    // Neither the rejected opcode nor this REQUEST SENSE may use up the pending change, which is
    // why the state is checked after both.
    EXPECT_EQ(r.execute(test::request_sense(18), 18).data[12], 0x20);
    EXPECT_EQ(adapter_of(r)->drive[0].attention_state, ATTN_STATE_MEDIA_CHANGED);
    // The first known command that needs the unit fails with the change, additional sense code
    // 0x28, and afterwards the state is back to normal.
    EXPECT_EQ(r.execute(test::test_unit_ready()).status(), SRB_STATUS_ERROR);
    EXPECT_EQ(r.execute(test::request_sense(18), 18).data[12], 0x28);
    EXPECT_EQ(adapter_of(r)->drive[0].attention_state, ATTN_STATE_NORMAL);
    EXPECT_NO_FAULTS(r);
}

TEST(IntakeRequests, RequestSenseCopiesAtMostEighteenBytesAndNeverPastTheBuffer) {
    rig::Rig r(no_auto_sense());
    settle(r);
    struct Case {
        std::uint8_t allocation;
        std::uint32_t length;
        std::uint32_t copied;
    };
    // The count copied is the smallest of allocation, buffer length and 18: 255 and 255 give 18,
    // 18 and 8 give 8, 4 and 18 give 4. An allocation of 0 copies nothing and is still a success.
    const Case cases[] = {{0, 18, 0}, {255, 255, 18}, {18, 8, 8}, {4, 18, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.allocation));
        setup_sense_data(adapter_of(r), unit_of(r), ERR_ADDRESS_RANGE);
        auto sense = r.execute(test::request_sense(c.allocation), c.length);
        ASSERT_TRUE(sense.ok());
        EXPECT_EQ(sense.scsi_status, SCSISTAT_GOOD);
        // The transfer count stays at the request's length even when less is stored: allocation 4
        // with an 18-byte buffer stores 4 bytes and reports 18.
        EXPECT_EQ(sense.transferred, c.length);
        // Byte 7 counts the bytes after it, 0x0A, so the whole record is 8 + 10 = 18 bytes.
        const std::uint8_t full[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x21, 0};
        for (std::uint32_t i = 0; i < c.length; ++i)
            EXPECT_EQ(sense.data[i], i < c.copied ? full[i] : 0) << i;
        // The data was cleared all the same: the next one has no error to report.
        auto next = r.execute(test::request_sense(18), 18);
        // This holds for allocation 0 too, where the caller saw none of the error that was
        // cleared.
        EXPECT_EQ(next.data[2], 0x00);
        EXPECT_EQ(next.data[12], 0x00);
        EXPECT_EQ(next.data[13], 0x15);
    }
    EXPECT_NO_FAULTS(r);
}

TEST(IntakeRequests, RequestSenseReportsAudioStatusAndCompletionOnce) {
    rig::Rig r(no_auto_sense());
    settle(r);
    // The audio status is written straight into the drive's record, so no audio has to play and
    // the data disc will do.
    DRIVE_INFO& drive = adapter_of(r)->drive[0];
    const struct {
        LONG status;
        std::uint8_t ascq;
        LONG after;
    } cases[] = {{AUDIO_PLAYING, 0x11, AUDIO_PLAYING},
                 {AUDIO_PAUSED, 0x12, AUDIO_PAUSED},
                 {AUDIO_COMPLETED, 0x13, AUDIO_NONE},
                 {AUDIO_NONE, 0x15, AUDIO_NONE}};
    // Playing and paused are lasting states and survive the report. Completion is reported once:
    // 0x13 is answered, the status falls to AUDIO_NONE, and a further request would get 0x15.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        drive.audio_status = c.status;
        auto sense = r.execute(test::request_sense(18), 18);
        ASSERT_TRUE(sense.ok());
        EXPECT_EQ(sense.data[2], 0x00);
        EXPECT_EQ(sense.data[12], 0x00);
        EXPECT_EQ(sense.data[13], c.ascq);
        EXPECT_EQ(drive.audio_status, c.after);
    }
    // An error keeps its own qualifier (ERR_NOT_PLAYING too: it is a command sequence error).
    drive.audio_status = AUDIO_PAUSED;
    // Without an error the paused status would give qualifier 0x12; a qualifier of 0 shows that
    // the audio status is not mixed into error data.
    setup_sense_data(adapter_of(r), unit_of(r), ERR_NOT_PLAYING);
    EXPECT_EQ(r.execute(test::request_sense(18), 18).data[13], 0x00);
    setup_sense_data(adapter_of(r), unit_of(r), ERR_NOT_READY);
    EXPECT_EQ(r.execute(test::request_sense(18), 18).data[13], 0x00);
    EXPECT_NO_FAULTS(r);
}

// Before any command has set or cleared the unit's sense data, REQUEST SENSE still answers
// fixed-format NO SENSE data, not the zero-filled record.
TEST(IntakeRequests, RequestSenseAsTheFirstCommandReturnsFixedFormatNoSense) {
    // The drive is empty and settle is left out on purpose, since its commands would touch the
    // sense data before the request under test.
    auto options = test::one_drive(nullptr);
    options.auto_sense = false;
    rig::Rig r(options);
    auto sense = r.execute(test::request_sense(18), 18);
    ASSERT_TRUE(sense.ok());
    // This byte, the length in byte 7 and the qualifier in byte 13 are what tell a prepared answer
    // from a zero-filled one.
    EXPECT_EQ(sense.data[0], 0x70);
    EXPECT_EQ(sense.data[2], 0x00);
    EXPECT_EQ(sense.data[7], 0x0A);
    EXPECT_EQ(sense.data[12], 0x00);
    EXPECT_EQ(sense.data[13], 0x15);
    EXPECT_NO_FAULTS(r);
}
