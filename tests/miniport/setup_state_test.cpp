// Drive parameters, the disc state refresh and the table of contents against a minimal drive
// that answers each opcode with a fixed result, so edge values the drive model never produces
// can be stated.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "miniport/kova.h"
#include "platform/machine.h"
#include "tests/support/command_log.h"

using namespace kova;

namespace {

constexpr platform::Port kBase = 0x340;

// Answers every command at once with the result set for its opcode (an empty answer: no
// result at all), handed over in the register batches of ten bytes.
class AnsweringDrive : public platform::IoDevice {
  public:
    std::map<std::uint8_t, std::vector<std::uint8_t>> answers;
    // Per opcode, answers used before `answers` (one each, in order).
    std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> next_answers;

    std::uint8_t read8(platform::Port port) override {
        switch (port - kBase) {
            case STATUS_REG:
                return result_.size() > released_.size() && released_.empty() && !result_.empty()
                           ? ST_RESULT_READY
                           : 0;
            case RESULT_REG: {
                if (released_.empty())
                    return 0xFF;
                std::uint8_t b = released_.front();
                released_.pop_front();
                result_.pop_front();
                return b;
            }
            case FIFO_STATUS_REG:
                return std::uint8_t(0xF0 | FIFO_PARAM_EMPTY | FIFO_PARAM_NOT_FULL |
                                    (released_.empty() ? 0 : FIFO_RESULT_NOT_EMPTY));
        }
        return 0xFF;
    }
    void write8(platform::Port port, std::uint8_t value) override {
        switch (port - kBase) {
            case CONTROL_REG:
                if (value & CTL_CLEAR_PARAM) {
                    result_.clear();
                    released_.clear();
                } else if ((value & CTL_CLEAR_RESULT) && released_.empty()) {
                    for (std::size_t i = 0; i < 10 && i < result_.size(); ++i)
                        released_.push_back(result_[i]);
                }
                break;
            case COMMAND_REG: {
                std::vector<std::uint8_t> answer =
                    answers.count(value) ? answers[value] : std::vector<std::uint8_t>{0, 0};
                auto& queued = next_answers[value];
                if (!queued.empty()) {
                    answer = queued.front();
                    queued.pop_front();
                }
                result_.assign(answer.begin(), answer.end());
                break;
            }
        }
    }
    std::string name() const override { return "answering drive"; }

  private:
    std::deque<std::uint8_t> result_;    // bytes not yet read
    std::deque<std::uint8_t> released_;  // the batch released by the last clear
};

// A good result carrying `data`.
std::vector<std::uint8_t> good(std::vector<std::uint8_t> data = {}) {
    data.insert(data.begin(), std::uint8_t(data.size()));
    data.insert(data.begin(), std::uint8_t((data.size() - 1) >> 8));
    return data;
}
std::vector<std::uint8_t> error(std::uint8_t code) {
    return {DRV_ERROR_STATUS, code};
}

class DriveRecords : public ::testing::Test {
  protected:
    platform::Machine machine;
    AnsweringDrive device;
    test::CommandLog log{machine.bus(), kBase};  // what the driver sent it
    ADAPTER_EXTENSION adapter{};
    UNIT_EXTENSION unit{};
    DRIVE_INFO& drive = adapter.drive[0];

    void SetUp() override {
        machine.bus().attach(kBase, 4, &device);
        adapter.drive_port[0] = platform::io_pointer(kBase);
        adapter.drive_count = 1;
        drive.attention_state = ATTN_STATE_NORMAL;
        device.answers[DRV_REQUEST_PARAMETER] = good({0x0C});
    }
    void TearDown() override { machine.bus().detach(&device); }
    void mech(std::uint8_t flags, std::uint8_t busy = 0) {
        device.answers[DRV_REQUEST_MECH_STATUS] = good({flags, busy, 0, 1});
    }
};

}  // namespace

TEST_F(DriveRecords, DataModeRewritesOnlyTheBlockSizeBit) {
    struct Case {
        SHORT mode;
        std::uint8_t written;
        SHORT recorded;
    };
    // Parameter 0 reads 0x0C: 2048-byte blocks with layered ECC; mode 3 is no mode.
    const Case cases[] = {{0, 0x0C, 0}, {1, 0x04, 1}, {2, 0x04, 2}, {3, 0x0C, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        log.clear();
        drive.data_mode = 2;
        EXPECT_EQ(set_drive_data_mode(&adapter, &unit, c.mode), 0);
        EXPECT_EQ(log.parameter_writes(),
                  (std::vector<std::vector<std::uint8_t>>{{PARM_READ_MODE, c.written}}));
        EXPECT_EQ(drive.data_mode, c.recorded);
    }
}

TEST_F(DriveRecords, FailedWritesKeepOrChangeTheRecordAsTheDriveDid) {
    device.answers[DRV_SET_PARAMETER] = error(0x11);
    drive.data_mode = 0;
    drive.buffer_offset = 8;
    // The read succeeded, so the mode is recorded although the write failed.
    EXPECT_EQ(set_drive_data_mode(&adapter, &unit, 1), ERR_HARDWARE);
    EXPECT_EQ(drive.data_mode, 1);
    EXPECT_EQ(set_buffer_offset(&adapter, &unit, 5), ERR_HARDWARE);
    EXPECT_EQ(drive.buffer_offset, 8);
    // A failed read changes nothing and writes nothing.
    device.answers[DRV_REQUEST_PARAMETER] = error(0x11);
    log.clear();
    EXPECT_EQ(set_drive_data_mode(&adapter, &unit, 2), ERR_HARDWARE);
    EXPECT_EQ(drive.data_mode, 1);
    EXPECT_EQ(log.count(DRV_SET_PARAMETER), 0u);
}

TEST_F(DriveRecords, SaveAndRestoreCarryALockedDriveThroughAReset) {
    drive.drive_flags = DRIVE_FLAG_ALWAYS | DRIVE_FLAG_DOUBLE_SPEED;  // PREVENT: 0x02 clear
    drive.data_mode = 1;
    drive.layered_ecc = 0;
    drive.buffer_offset = 5;
    drive.parm1_value = 1;
    drive.audio_status = AUDIO_PAUSED;
    unit.inactivity_timer = 11;
    device.next_answers[DRV_REQUEST_PARAMETER] = {good({0x05}), good({0x80, 0x40})};
    save_drive_setup(&adapter, &unit);

    // What a reset does to the record.
    drive.drive_flags = 3;
    drive.data_mode = 0;
    drive.layered_ecc = 1;
    drive.audio_status = AUDIO_NONE;
    log.clear();
    restore_drive_setup(&adapter, &unit);

    EXPECT_EQ(drive.drive_flags, 5);
    EXPECT_EQ(drive.data_mode, 1);
    EXPECT_EQ(drive.layered_ecc, 0);
    EXPECT_EQ(drive.audio_status, AUDIO_PAUSED);
    using P = std::vector<std::uint8_t>;
    EXPECT_EQ(log.parameter_writes(), (std::vector<P>{{PARM_READ_MODE, 0x04},
                                                      {PARM_READ_MODE, 0x08},
                                                      {PARM_BUFFER_OFFSET, 5},
                                                      {PARM_1, 1},
                                                      {PARM_DRIVE_FLAGS, 5},
                                                      {PARM_INACTIVITY_TIMER, 11},
                                                      {PARM_AUDIO_ROUTING, 0x05},
                                                      {PARM_VOLUME, 0x80, 0x40}}));
}

TEST_F(DriveRecords, SaveKeepsTheLastWrittenAudioSettingsWhenTheDriveCannotReport) {
    device.answers[DRV_REQUEST_PARAMETER] = error(0x11);
    unit.audio_routing_sent = 6;
    unit.volume_left = 10;
    unit.volume_right = 20;
    save_drive_setup(&adapter, &unit);
    EXPECT_EQ(drive.saved_setup.audio_routing, 6);
    EXPECT_EQ(drive.saved_setup.volume_left, 10);
    EXPECT_EQ(drive.saved_setup.volume_right, 20);
}

TEST_F(DriveRecords, TocReadWithoutSpinningNeverRaisesTheState) {
    mech(MECH_TOC_READ | MECH_TOC_READY_EXT);
    for (LONG before = 0; before <= 7; ++before) {
        SCOPED_TRACE(before);
        drive.disc_state = before;
        drive.toc_valid = 1;
        EXPECT_EQ(update_disc_state(&adapter, &unit), 0);
        EXPECT_EQ(drive.disc_state, before >= DISC_SPINNING ? DISC_STOPPED : before);
    }
    EXPECT_EQ(log.count(DRV_REQUEST_TOC), 0u);
}

TEST_F(DriveRecords, PendingMediumChangeRewritesTheSettingsOnEveryRefresh) {
    mech(MECH_SPINNING);
    drive.attention_state = ATTN_STATE_MEDIA_CHANGED;
    drive.buffer_offset = 8;
    drive.drive_flags = 7;
    drive.parm1_value = 1;
    drive.audio_status = AUDIO_PLAYING;
    for (int refresh = 0; refresh < 2; ++refresh) {
        log.clear();
        drive.toc_valid = 1;
        EXPECT_EQ(update_disc_state(&adapter, &unit), 0);
        std::vector<std::uint8_t> ids;
        for (const auto& w : log.parameter_writes())
            ids.push_back(w[0]);
        EXPECT_EQ(ids, (std::vector<std::uint8_t>{PARM_READ_MODE, PARM_READ_MODE,
                                                  PARM_BUFFER_OFFSET, PARM_DRIVE_FLAGS, PARM_1}));
        EXPECT_EQ(drive.toc_valid, 0u);
        EXPECT_EQ(drive.audio_status, AUDIO_NONE);
        EXPECT_EQ(drive.attention_state, ATTN_STATE_MEDIA_CHANGED);
    }
}

TEST_F(DriveRecords, LongerResultsStayInsideTheirBuffers) {
    DRIVE_INFO before;
    // Mechanical status with 14 data bytes: the first six are kept, nothing after it moves.
    mech(0, 0);
    std::vector<std::uint8_t> data(14, 0xEE);
    data[0] = MECH_SPINNING;
    device.answers[DRV_REQUEST_MECH_STATUS] = good(data);
    drive.disc_state = DISC_STOPPED;
    EXPECT_EQ(request_mechanical_status(&adapter, &unit), 0);
    EXPECT_EQ(drive.mech_status[2], MECH_SPINNING);
    EXPECT_EQ(drive.disc_state, DISC_STOPPED);

    // Configuration of 60 bytes: 36 kept.
    std::memcpy(&before, &drive, sizeof(before));
    device.answers[DRV_REQUEST_CONFIG] = good(std::vector<std::uint8_t>(60, 'K'));
    EXPECT_EQ(read_drive_config(&adapter, &unit), 0);
    EXPECT_EQ(drive.drive_config[DRIVE_CONFIG_SIZE - 1], 'K');
    EXPECT_EQ(std::memcmp(&drive.parm1_value, &before.parm1_value,
                          sizeof(DRIVE_INFO) - offsetof(DRIVE_INFO, parm1_value)),
              0);

    // A plain TOC of 700 data bytes: the buffer is filled, the fields after it keep their values.
    drive.toc_valid = 0;
    drive.leadout_lba = 1234;
    std::vector<std::uint8_t> toc(700, 0x01);
    device.answers[DRV_REQUEST_TOC] = good(toc);
    EXPECT_EQ(get_current_toc(&adapter, &unit, 0), 0);
    EXPECT_EQ(drive.toc_buffer[TOC_BUFFER_SIZE - 1], 0x01);
    EXPECT_EQ(drive.toc_valid, 0u);
    EXPECT_EQ(drive.leadout_lba, 1234u);
    EXPECT_EQ(drive.toc_buffer[2], 1);  // the session byte of the plain form
}

TEST_F(DriveRecords, TocRequestsThatFailNeverReturnZero) {
    device.answers[DRV_REQUEST_TOC] = error(0x23);
    EXPECT_EQ(get_current_toc(&adapter, &unit, 0), 0x23);
    device.answers[DRV_REQUEST_SESSION_TOC] = error(0x00);
    EXPECT_NE(get_current_toc(&adapter, &unit, 2), 0);
    device.answers[DRV_READ_TOC] = {};  // no result at all
    EXPECT_EQ(read_current_toc(&adapter, &unit, 0), NO_RESULT);
    device.answers[DRV_REQUEST_TOC] = {};
    EXPECT_EQ(get_current_toc(&adapter, &unit, 0), NO_RESULT);
    EXPECT_EQ(get_toc(&adapter, &unit), ERR_HARDWARE);
    EXPECT_EQ(drive.toc_valid, 0u);
}

TEST_F(DriveRecords, SessionProbeStopsAtNinetyNine) {
    // Plain TOC of a multi-session disc; lead-out 10:00:00 (BCD) in the header entries.
    std::vector<std::uint8_t> toc = {0x01, 0xA0, 0x01, 0x20, 0x00, 0x01, 0xA1, 0x01, 0x00, 0x00,
                                     0x01, 0xA2, 0x10, 0x00, 0x00, 0x41, 0x01, 0x00, 0x02, 0x00};
    device.answers[DRV_REQUEST_TOC] = good(toc);
    std::vector<std::uint8_t> session = toc;
    session.insert(session.begin(), 0x63);
    device.answers[DRV_REQUEST_SESSION_TOC] = good(session);
    device.answers[DRV_READ_SESSION_TOC] = good();  // the drive reads every session asked for
    EXPECT_EQ(get_toc(&adapter, &unit), 0);
    EXPECT_EQ(unit.session_count, 99);
    EXPECT_EQ(log.count(DRV_READ_SESSION_TOC), 98u);
    // Session 98's table gives the last session's start; the whole disc's table is kept.
    ASSERT_GE(log.sent().size(), 2u);
    const auto& before_last = log.sent()[log.sent().size() - 2];
    EXPECT_EQ(before_last.opcode, DRV_REQUEST_SESSION_TOC);
    EXPECT_EQ(before_last.params, (std::vector<std::uint8_t>{98}));
    EXPECT_EQ(log.sent().back().opcode, DRV_REQUEST_TOC);
    EXPECT_TRUE(log.sent().back().params.empty());
    EXPECT_EQ(drive.leadout_lba, std::uint32_t(10 * 60 * 75 - 150));
    EXPECT_EQ(unit.last_session_start, std::uint32_t(10 * 60 * 75 - 150 + 6900));
    EXPECT_EQ(drive.toc_valid, 1u);
}

TEST_F(DriveRecords, FirstTrackEntryFollowsTheMultiSessionPointers) {
    PUCHAR toc = drive.toc_buffer;
    EXPECT_EQ(start_of_toc_entries(&adapter, &unit), toc + 18);
    const std::uint8_t pointers[] = {0x55, 0xB0, 0, 0, 0, 0, 0, 0, 0,
                                     0x05, 0xC0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(toc + 18, pointers, sizeof(pointers));
    toc[36] = 0x41;
    toc[37] = 0x01;
    EXPECT_EQ(start_of_toc_entries(&adapter, &unit), toc + 36);
    // An ADR-5 entry with a track number is a track.
    toc[19] = 0x05;
    EXPECT_EQ(start_of_toc_entries(&adapter, &unit), toc + 18);
    // Pointers to the end of the buffer leave no whole track entry.
    for (std::size_t at = 18; at + 9 <= TOC_BUFFER_SIZE; at += 9) {
        toc[at] = 0x05;
        toc[at + 1] = 0xB0;
    }
    EXPECT_EQ(start_of_toc_entries(&adapter, &unit), nullptr);
}

TEST_F(DriveRecords, StartAddressIsCheckedAgainstTheLastBlock) {
    drive.toc_valid = 1;
    drive.last_lba = 134849;
    ULONG at_last = 134849, past = 134850, negative = 0xFFFFFFFF;
    EXPECT_TRUE(valid_start_addr(&adapter, &unit, &at_last));
    EXPECT_FALSE(valid_start_addr(&adapter, &unit, &past));
    EXPECT_FALSE(valid_start_addr(&adapter, &unit, &negative));
    EXPECT_TRUE(log.sent().empty());

    // No table, and the refresh finds the disc only spinning: no TOC is asked for.
    drive.toc_valid = 0;
    drive.disc_state = DISC_STOPPED;
    mech(MECH_SPINNING);
    EXPECT_FALSE(valid_start_addr(&adapter, &unit, &at_last));
    EXPECT_EQ(drive.disc_state, DISC_SPINNING);
    EXPECT_EQ(log.count(DRV_REQUEST_TOC), 0u);
}

// After the spin-up and after DRV_READ_TOC the first refresh is only a look: its result, good
// or bad, neither ends nor extends the busy wait. The refreshes after it decide.
TEST_F(DriveRecords, BringUpIgnoresTheFirstRefreshOfEachBusyWait) {
    const auto flags = [](std::uint8_t f) { return good({f, 0, 0, 1}); };
    drive.toc_valid = 1;

    // Table already read: a failure right after the ignored refresh is the bring-up's error.
    drive.disc_state = DISC_TOC_READY;
    mech(MECH_SPINNING | MECH_TOC_READ);
    device.next_answers[DRV_REQUEST_MECH_STATUS] = {
        flags(MECH_SPINNING | MECH_TOC_READ), flags(MECH_SPINNING | MECH_TOC_READ), error(0x30)};
    EXPECT_EQ(bring_to_state(&adapter, &unit, DISC_TOC_READY), ERR_HARDWARE);
    EXPECT_EQ(log.count(DRV_REQUEST_MECH_STATUS), 3u);

    // Spinning, table not read: DRV_READ_TOC is sent once; the failed refresh after it is
    // ignored and the next one, showing the table read, ends the wait.
    log.clear();
    device.next_answers.clear();
    drive.disc_state = DISC_STOPPED;
    device.next_answers[DRV_REQUEST_MECH_STATUS] = {
        flags(MECH_SPINNING), flags(MECH_SPINNING), flags(MECH_SPINNING),
        flags(MECH_SPINNING), error(0x30),          flags(MECH_SPINNING | MECH_TOC_READ)};
    EXPECT_EQ(bring_to_state(&adapter, &unit, DISC_TOC_READY), 0);
    EXPECT_EQ(log.count(DRV_SPIN_UP), 0u);
    EXPECT_EQ(log.count(DRV_READ_TOC), 1u);
    EXPECT_EQ(log.count(DRV_REQUEST_MECH_STATUS), 6u);
    EXPECT_EQ(drive.disc_state, DISC_TOC_READY);
}
