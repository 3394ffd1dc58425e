// The drive link's register conversations against a scripted register device: interrupt
// masks, the waits, send_cmd, read_result, get_data, the probe, reset and attention service.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "miniport/kova.h"
#include "platform/machine.h"
#include "platform/scripted_device.h"
#include "tests/support/driver_records.h"

namespace {

using kova::platform::Machine;
using kova::platform::ScriptedDevice;

// Base of the first drive's four registers. The test with two drives puts the second device right
// behind it, at kBase + 4.
constexpr kova::platform::Port kBase = 0x340;
// Samples of a register wait that gives up: back to back for its first WAIT_FAST_US (at two
// 1-us reads each), then one after each stall of WAIT_STALL_US, up to REGISTER_WAIT_US.
std::size_t register_wait_samples() {
    // Starts at 1 because the first sample is counted before any time is added.
    std::size_t samples = 1;
    for (ULONG elapsed = 0;;) {
        elapsed += 2 * ISA_READ_US;
        // The limit is tested before the next sample is counted, so a sample that would start at
        // or after REGISTER_WAIT_US is left out.
        if (elapsed >= REGISTER_WAIT_US)
            return samples;
        // The stall is added on top of the two reads and is measured against the limit on the next
        // turn of the loop.
        if (elapsed >= WAIT_FAST_US)
            elapsed += WAIT_STALL_US;
        ++samples;
    }
}
// Counts samples, not reads. A sample is a pair of reads, so the tests expect 2 * kPollSamples
// reads from a wait that times out.
const std::size_t kPollSamples = register_wait_samples();

// One access as text: "R0=44" is a read of +0 answering 0x44, "W3=4E" a write of 0x4E to +3.
std::string text(const ScriptedDevice::Access& a) {
    // The offsets used here are single digits, so an entry such as "W3=4E" needs five characters
    // and the terminator. A longer one would be cut off by snprintf, not overflow the buffer.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%u=%02X", a.is_write ? 'W' : 'R', a.offset, a.value);
    return buf;
}

// Gives each test one drive record wired to a scripted device, and turns the device's access log
// into text so that a whole register exchange can be compared at once, order included.
class DriveLink : public ::testing::Test {
  protected:
    void SetUp() override { kova::test::one_drive_records(adapter, unit, dev.address(0)); }

    DRIVE_INFO& drive() { return adapter.drive[0]; }

    // Reads and writes together in the order they happened, for tests where the interleaving
    // matters. writes() leaves the reads out, for tests where the number of polls does not.
    std::vector<std::string> conversation() const {
        std::vector<std::string> out;
        for (const auto& a : dev.log())
            out.push_back(text(a));
        return out;
    }
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& a : dev.writes())
            out.push_back(text(a));
        return out;
    }

    // Must stay ahead of dev: members are built in declaration order, and dev takes the machine's
    // bus in its initializer. Destruction runs the other way, so the bus also outlives the device.
    Machine machine;
    ScriptedDevice dev{machine.bus(), kBase, 4};
    // The two records have no initializers here and get their contents from SetUp before each test
    // body.
    ADAPTER_EXTENSION adapter;
    UNIT_EXTENSION unit;
};

// ---------------------------------------------------------------------------------------------
// Interrupt masks.

TEST_F(DriveLink, MaskRoutinesStoreThenWriteTheEnables) {
    // Starts with attention alone enabled. Result ready adds 0x10 to give 0x18, data adds 0x20 to
    // give 0x38, and the last routine drops back to 0x08. The value stored must equal the value
    // written each time.
    drive().irq_mask = 0x08;
    EnableResultReadyInterrupt(&adapter);
    EXPECT_EQ(drive().irq_mask, 0x18);
    EnableDataandReadyInterrupt(&adapter);
    EXPECT_EQ(drive().irq_mask, 0x38);
    EnableAttnInterruptOnly(&adapter);
    EXPECT_EQ(drive().irq_mask, 0x08);
    EXPECT_EQ(writes(), (std::vector<std::string>{"W3=18", "W3=38", "W3=08"}));
}

TEST_F(DriveLink, AllDriveMaskRoutinesTouchOnlyExistingDrivesAndRestoreCurrentDrive) {
    // The second device answers on the bus while the drive count is still 1, so any access to a
    // drive beyond the count would land in its log.
    ScriptedDevice second(machine.bus(), kBase + 4, 4, "second drive");
    // The live mask deliberately differs from the saved one. Disabling must not copy 0x38 over the
    // saved 0x08, and re-enabling must take the saved value, so 0x08 ends up in both the register
    // and the record.
    drive().irq_mask = 0x38;
    adapter.saved_irq_mask[0] = 0x08;  // a request that ended: only attention stays enabled
    adapter.saved_irq_mask[1] = 0x18;

    ASSERT_TRUE(DisableAllKOVAInterrupts(&adapter));
    ASSERT_TRUE(ReEnableAllKOVAInterrupts(&adapter));
    EXPECT_EQ(writes(), (std::vector<std::string>{"W3=00", "W3=08"}));
    EXPECT_TRUE(second.log().empty());
    EXPECT_EQ(adapter.current_drive, 0);
    EXPECT_EQ(drive().irq_mask, 0x08);

    adapter.drive_count = 2;
    // With drive 1 current, a routine that steps through the drives and leaves the index at its
    // last or first value would be noticed in one of the two halves of this test.
    adapter.current_drive = 1;
    dev.clear_log();
    DisableAllKOVAInterrupts(&adapter);
    // Disabling clears the stored masks as well as the registers, so a later write built from
    // irq_mask cannot turn an interrupt back on.
    EXPECT_EQ(adapter.drive[0].irq_mask, 0);
    EXPECT_EQ(adapter.drive[1].irq_mask, 0);
    ReEnableAllKOVAInterrupts(&adapter);
    EXPECT_EQ(writes(), (std::vector<std::string>{"W3=00", "W3=08"}));
    ASSERT_EQ(second.writes().size(), 2u);
    EXPECT_EQ(second.writes(CONTROL_REG), (std::vector<std::uint8_t>{0x00, 0x18}));
    EXPECT_EQ(adapter.current_drive, 1);
}

TEST_F(DriveLink, ResetValueLastsOnlyUntilTheNextControlWrite) {
    // The reset is written as 0x98, which is 0x80 on top of the mask 0x18. The following write is
    // a plain 0x08, so the reset bit must not have been stored in irq_mask.
    drive().irq_mask = 0x18;
    // This field and the four after it get values other than those a reset leaves, so each
    // expectation below needs an actual change.
    drive().data_mode = DATA_MODE_2352;
    drive().layered_ecc = 0;
    drive().disc_state = DISC_TOC_READY;
    drive().audio_status = AUDIO_PAUSED;
    std::memset(drive().play_msf, 7, sizeof drive().play_msf);

    reset_drive(&adapter, &unit);
    EnableAttnInterruptOnly(&adapter);
    EXPECT_EQ(writes(), (std::vector<std::string>{"W3=98", "W3=08"}));
    // The reset is only announced here. The flag stays set until the drive answers with an
    // attention code, as the tests of attention 0x80 show.
    EXPECT_EQ(drive().reset_pending, 1);
    EXPECT_EQ(drive().data_mode, DATA_MODE_2048);
    EXPECT_EQ(drive().layered_ecc, 1);
    EXPECT_EQ(drive().disc_state, DISC_UNKNOWN);
    EXPECT_EQ(drive().audio_status, AUDIO_NONE);
    for (UCHAR b : drive().play_msf)
        EXPECT_EQ(b, 0);
}

// ---------------------------------------------------------------------------------------------
// Waits.

TEST_F(DriveLink, SampleWhoseReadsDifferIsTakenAgain) {
    // The first pair reads 0x80 and 0x00 and is thrown away, although its second half already
    // looks idle. The agreeing pair after it ends the wait, which makes four reads.
    dev.reads(STATUS_REG, {0x80, 0x00, 0x00, 0x00});
    EXPECT_TRUE(WaitForStatusBit(&adapter, &unit, ST_BUSY, 0));
    EXPECT_EQ(dev.read_count(STATUS_REG), 4u);
}

TEST_F(DriveLink, ConditionMetTogetherWithAttentionSkipsTheAttentionService) {
    // Attention is up but the drive is not busy, so the wait is over after one pair. No code is
    // read and nothing is cleared, which leaves the attention for whoever services it next.
    dev.set(STATUS_REG, ST_ATTENTION);
    EXPECT_TRUE(WaitForStatusBit(&adapter, &unit, ST_BUSY, 0));
    EXPECT_EQ(conversation(), (std::vector<std::string>{"R0=01", "R0=01"}));
}

TEST_F(DriveLink, WaitGivesUpAfterTheSampleLimitAndDisagreeingPairsDoNotCount) {
    // Two disagreeing pairs, then busy for good.
    dev.reads(STATUS_REG, {0x80, 0x00, 0x80, 0x00, ST_BUSY});
    EXPECT_FALSE(WaitForStatusBit(&adapter, &unit, ST_BUSY, 0));
    // Four reads go to the two disagreeing pairs, and the full sample budget of two reads each
    // comes on top. Had those pairs counted, the total would be four lower.
    EXPECT_EQ(dev.read_count(STATUS_REG), 4 + 2 * kPollSamples);
    EXPECT_TRUE(dev.writes().empty());
}

TEST_F(DriveLink, WaitsServiceAttentionWhileTheyWait) {
    // Not busy only after one attention has been read and cleared.
    dev.set(STATUS_REG, 0x81);
    dev.reads(RESULT_REG, {ATTN_SPINNING});
    // The status changes only in answer to the clearing write, so the wait can succeed only by
    // servicing the attention itself. A wait that merely polled would time out.
    dev.on_write(CONTROL_REG, [&](std::uint8_t v) {
        if (v & CTL_CLEAR_ATTENTION)
            dev.set(STATUS_REG, 0x00);
    });
    drive().irq_mask = 0x08;
    EXPECT_TRUE(WaitForStatusBit(&adapter, &unit, ST_BUSY, 0));
    EXPECT_EQ(drive().disc_state, DISC_SPINNING);
    // 0x09 is the stored mask 0x08 plus the clear bit 0x01, so clearing an attention keeps the
    // interrupt enables in place.
    EXPECT_EQ(writes(), (std::vector<std::string>{"W3=09"}));
}

TEST_F(DriveLink, ReadStatusWaitAcceptsDataWithAvailableOrAResult) {
    struct Case {
        UCHAR status;
        bool met;
    };
    // 0x44 is data ready (0x04) with data available (0x40), and 0x02 is a result. Either half of
    // 0x44 alone must keep the wait going.
    for (Case c : {Case{0x44, true}, Case{0x02, true}, Case{0x04, false}, Case{0x40, false}}) {
        dev.set(STATUS_REG, c.status);
        dev.clear_log();
        if (c.met) {
            EXPECT_TRUE(WaitForReadStatusBit(&adapter, &unit)) << int(c.status);
            EXPECT_EQ(dev.read_count(STATUS_REG), 2u);
        } else {
            // The wait returns true in this branch too, because 0x44 follows. What shows that the
            // first pair was refused is the count of four reads instead of two.
            dev.reads(STATUS_REG, {c.status, c.status, 0x44, 0x44});
            EXPECT_TRUE(WaitForReadStatusBit(&adapter, &unit)) << int(c.status);
            EXPECT_EQ(dev.read_count(STATUS_REG), 4u) << int(c.status);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// send_cmd.

TEST_F(DriveLink, CommandWithoutParametersWritesThePreCommandValueAndTheOpcode) {
    struct Case {
        UCHAR irq_mask;
        const char* pre_command;
    };
    // The pre-command value is the stored mask with 0x46 added: 0x08 gives 0x4E, 0x18 gives 0x5E,
    // 0x38 gives 0x7E, and an empty mask gives 0x46 alone.
    for (Case c :
         {Case{0x08, "W3=4E"}, Case{0x18, "W3=5E"}, Case{0x38, "W3=7E"}, Case{0x00, "W3=46"}}) {
        dev.set(STATUS_REG, 0x00);
        dev.clear_log();
        drive().irq_mask = c.irq_mask;
        // The first member counts the opcode as well as its parameters: 1 here, 7 for the read
        // command with six parameter bytes.
        DRIVE_COMMAND cmd{1, DRV_SPIN_UP, {}};
        ASSERT_TRUE(send_cmd(&adapter, &unit, &cmd));
        // One status read tests for attention and a pair tests for busy. The control write then
        // precedes the opcode, and without parameters the queue status at +3 is not read at all.
        EXPECT_EQ(conversation(),
                  (std::vector<std::string>{"R0=00", "R0=00", "R0=00", c.pre_command, "W0=51"}));
    }
}

TEST_F(DriveLink, ParametersGoOutAfterTheQueueIsEmptyAndHasRoom) {
    dev.set(STATUS_REG, 0x00);
    // The pair of 0xF1 is refused because the queue is not yet empty. The first pair of 0xF3 ends
    // that wait and the second answers the check for room, six reads in all.
    dev.reads(FIFO_STATUS_REG, {0xF1, 0xF1, 0xF3, 0xF3, 0xF3, 0xF3});
    drive().irq_mask = 0x38;
    DRIVE_COMMAND cmd{7, DRV_READ, {0x00, 0x02, 0x16, 0x00, 0x00, 0x03}};
    ASSERT_TRUE(send_cmd(&adapter, &unit, &cmd));
    // The opcode goes out last, after all six parameters are in the queue.
    EXPECT_EQ(writes(), (std::vector<std::string>{"W3=7E", "W1=00", "W1=02", "W1=16", "W1=00",
                                                  "W1=00", "W1=03", "W0=32"}));
    EXPECT_EQ(dev.read_count(FIFO_STATUS_REG), 6u);
}

TEST_F(DriveLink, PendingAttentionIsServicedBeforeTheCommand) {
    // The last scripted value keeps answering once the list is used up, so the three status reads
    // after the first 0x00 see 0x00 as well.
    dev.reads(STATUS_REG, {0x01, 0x01, 0x01, 0x00});
    dev.reads(RESULT_REG, {ATTN_MEDIA_CHANGED});
    drive().irq_mask = 0x08;
    // This flag decides what code 0x80 means: with a reset pending it is the drive's answer to it
    // and gives ATTN_STATE_RESET, otherwise it reports a changed medium.
    drive().reset_pending = 1;
    drive().toc_valid = 1;
    DRIVE_COMMAND cmd{1, DRV_REQUEST_MECH_STATUS, {}};
    kova::platform::Nanos before = machine.clock().now();
    ASSERT_TRUE(send_cmd(&adapter, &unit, &cmd));
    EXPECT_EQ(conversation(),
              (std::vector<std::string>{"R0=01",           // attention pending: wait
                                        "R0=01",           // after 5 us, still there: service it
                                        "R0=01", "R1=80",  // handle_attention reads the code
                                        "W3=09",           // and clears it
                                        "R0=00",           // no further code
                                        "R0=00",           // loop test: gone
                                        "R0=00", "R0=00",  // busy wait
                                        "W3=4E", "W0=03"}))
        << dev.dump();
    EXPECT_GE(machine.clock().now() - before, 5 * kova::platform::kMicrosecond);
    EXPECT_EQ(drive().attention_state, ATTN_STATE_RESET);  // the reset's answer
    EXPECT_EQ(drive().reset_pending, 0);
    EXPECT_EQ(drive().toc_valid, 0u);
}

TEST_F(DriveLink, BusyDriveGetsNothingWritten) {
    dev.set(STATUS_REG, ST_BUSY);
    DRIVE_COMMAND cmd{1, DRV_SPIN_UP, {}};
    EXPECT_FALSE(send_cmd(&adapter, &unit, &cmd));
    EXPECT_TRUE(dev.writes().empty());
    // One read for the attention test, then a busy wait that uses its whole budget. The wait comes
    // before the pre-command write, so a busy drive sees no write of any kind.
    EXPECT_EQ(dev.read_count(STATUS_REG), 1 + 2 * kPollSamples);
}

TEST_F(DriveLink, AttentionThatNeverClearsFailsTheCommandWithinItsBound) {
    dev.set(STATUS_REG, ST_ATTENTION);
    // A code that changes nothing in the drive record, so the command can fail only because the
    // attention bit stays up.
    dev.set(RESULT_REG, 0x22);
    drive().irq_mask = 0x08;
    DRIVE_COMMAND cmd{1, DRV_SPIN_UP, {}};
    kova::platform::Nanos before = machine.clock().now();
    EXPECT_FALSE(send_cmd(&adapter, &unit, &cmd));
    // Measured on the machine's simulated clock. The command must give up in less than a second
    // although the drive repeats its attention without end.
    EXPECT_LT(machine.clock().now() - before, kova::platform::kSecond);
    for (UCHAR v : dev.writes(CONTROL_REG))
        EXPECT_EQ(v, 0x09);  // only attention clears
    EXPECT_TRUE(dev.writes(COMMAND_REG).empty());
    EXPECT_TRUE(dev.writes(PARAM_REG).empty());
}

TEST_F(DriveLink, ParameterQueueThatNeverDrainsStopsBeforeTheOpcode) {
    dev.set(STATUS_REG, 0x00);
    dev.set(FIFO_STATUS_REG, 0xF0);  // full, never empties
    drive().irq_mask = 0x08;
    DRIVE_COMMAND cmd{2, DRV_REQUEST_PARAMETER, {PARM_VOLUME}};
    EXPECT_FALSE(send_cmd(&adapter, &unit, &cmd));
    // The pre-command value is already out when the queue is found full, so it is the one write
    // seen. Neither the parameter nor the opcode may follow.
    EXPECT_EQ(writes(), (std::vector<std::string>{"W3=4E"}));
}

// ---------------------------------------------------------------------------------------------
// read_result.

class ResultFixture : public DriveLink {
  protected:
    // A drive with a result ready whose bytes are `bytes`; every batch is announced at once.
    void script_result(const std::vector<std::uint8_t>& bytes) {
        dev.set(STATUS_REG, ST_RESULT_READY);
        // 0xF7 lets the wait for result bytes finish on its first pair, before every batch.
        dev.set(FIFO_STATUS_REG, 0xF7);
        dev.reads(RESULT_REG, bytes);
        // With this mask the release of a batch is written as 0x1A, which is 0x18 plus 0x02.
        drive().irq_mask = 0x18;
    }
    // Builds a two-byte header with the data length, high byte first, and then the data. The step
    // of 7 repeats a value only after 256 bytes, so a lost or doubled batch of ten shifts the
    // pattern and fails the comparison.
    std::vector<std::uint8_t> result_with_data(std::size_t count) {
        std::vector<std::uint8_t> r{std::uint8_t(count >> 8), std::uint8_t(count)};
        for (std::size_t i = 0; i < count; ++i)
            r.push_back(std::uint8_t(i * 7 + 1));
        return r;
    }
};

TEST_F(ResultFixture, LongResultComesInBatchesOfTen) {
    // With 258 both header bytes are non-zero and differ, 0x01 and 0x02. Read in the wrong order
    // they would give 513, so the test also fixes the byte order of the length.
    std::vector<std::uint8_t> bytes = result_with_data(258);
    ASSERT_EQ(bytes[0], 0x01);
    ASSERT_EQ(bytes[1], 0x02);
    script_result(bytes);
    std::vector<std::uint8_t> buffer(260, 0xEE);
    ASSERT_TRUE(read_result(&adapter, &unit, buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, bytes);

    // Each batch released before it is read: header + 8, then 25 batches of 10.
    std::vector<std::size_t> batch;
    for (const auto& a : dev.log()) {
        if (a.is_write) {
            EXPECT_EQ(a.offset, unsigned(CONTROL_REG));
            EXPECT_EQ(a.value, 0x1A);
            // Each control write opens a new batch and the result reads that follow are counted
            // into it. A read before the first release stops the test at the assertion, ahead of
            // back() on an empty vector.
            batch.push_back(0);
        } else if (a.offset == RESULT_REG) {
            ASSERT_FALSE(batch.empty());
            batch.back()++;
        }
    }
    // 10 + 25 * 10 = 260, the two header bytes and the 258 data bytes.
    std::vector<std::size_t> expected{10};
    expected.insert(expected.end(), 25, 10);
    EXPECT_EQ(batch, expected);
}

TEST_F(ResultFixture, ResultLongerThanTheBufferIsDrainedNotStored) {
    std::vector<std::uint8_t> bytes = result_with_data(40);
    script_result(bytes);
    std::vector<std::uint8_t> buffer(20, 0xEE);
    // The size passed is 16 although the vector holds 20, so the last four bytes act as a guard.
    ASSERT_TRUE(read_result(&adapter, &unit, buffer.data(), 16));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 16),
              std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 16));
    for (std::size_t i = 16; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], 0xEE) << i;
    // The whole result is 42 bytes. The first batch takes 10 and the other 32 come as 10, 10, 10
    // and 2, which makes the four further releases.
    EXPECT_EQ(dev.read_count(RESULT_REG), 42u);          // every byte taken from the drive
    EXPECT_EQ(dev.writes(CONTROL_REG).size(), 1u + 4u);  // and every batch released
}

TEST_F(ResultFixture, HeaderOnlyAndErrorResults) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool ok;
        std::size_t stored;
    };
    // A first byte of 0x20 or 0x10 marks an error, and the second byte is then not a length. With
    // 0x10 0x05 nothing may be fetched after the header, so only two reads are expected.
    for (const Case& c : {Case{{0x00, 0x00}, true, 2}, Case{{0x20, 0x2D}, false, 2},
                          Case{{0x10, 0x05}, false, 2}}) {
        dev.clear_log();
        dev.set(RESULT_REG, 0x99);
        script_result(c.bytes);
        std::vector<std::uint8_t> buffer(DRIVE_RESULT_SIZE, 0xFF);
        EXPECT_EQ(read_result(&adapter, &unit, buffer.data(), buffer.size()), c.ok);
        EXPECT_EQ(buffer[0], c.bytes[0]);
        EXPECT_EQ(buffer[1], c.bytes[1]);
        EXPECT_EQ(buffer[2], 0xFF);
        EXPECT_EQ(dev.read_count(RESULT_REG), c.stored);
    }
}

TEST_F(ResultFixture, ReleaseAndHeaderFollowTheResultAndBusyWaits) {
    script_result({0x00, 0x01, 0x42});
    // The wait for a result ends at 0x82 even though busy is still set, and a separate wait then
    // lasts until busy clears. The release must not go out before both are over.
    dev.reads(STATUS_REG, {0x00, 0x00, 0x82, 0x82, 0x02, 0x02, 0x02, 0x02});
    std::vector<std::uint8_t> buffer(4, 0);
    ASSERT_TRUE(read_result(&adapter, &unit, buffer.data(), buffer.size()));
    // The single data byte still belongs to the first batch, next to the header, so there is only
    // one release and one pair of queue reads.
    EXPECT_EQ(conversation(),
              (std::vector<std::string>{"R0=00", "R0=00",  // no result yet
                                        "R0=82", "R0=82",  // result, still busy: met
                                        "R0=02", "R0=02",  // busy clear
                                        "W3=1A", "R3=F7", "R3=F7", "R1=00", "R1=01", "R1=42"}));
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0x00, 0x01, 0x42, 0x00}));
}

// ---------------------------------------------------------------------------------------------
// get_data.

class DataFixture : public DriveLink {
  protected:
    // Sets up a transfer whose request length leaves out the guard bytes. Anything get_data stores
    // past the request therefore overwrites 0xEE in the guard instead of memory outside the
    // vector.
    void prepare(SHORT mode, ULONG blocks, std::size_t buffer_size) {
        buffer.assign(buffer_size + kGuard, 0xEE);
        std::memset(&srb, 0, sizeof srb);
        srb.DataBuffer = buffer.data();
        srb.DataTransferLength = ULONG(buffer_size);
        unit.current_srb = &srb;
        unit.data_ptr = buffer.data();
        unit.block_count = blocks;
        drive().data_mode = mode;
        // With this mask the control write that starts a block is 0x3C, which is 0x38 plus 0x04.
        drive().irq_mask = 0x38;
    }
    // Data bytes the drive delivers, distinct per block and position.
    static std::vector<std::uint8_t> block_bytes(unsigned block, std::size_t count) {
        // The block number shifts the whole pattern by 31 and each position adds 3, so swapped
        // blocks and bytes stored one place off both show up.
        std::vector<std::uint8_t> v(count);
        for (std::size_t i = 0; i < count; ++i)
            v[i] = std::uint8_t(block * 31 + i * 3);
        return v;
    }
    // Status reads of get_data: entry wait (2), data check (1), then per block 5.
    void script_status_for_blocks(unsigned blocks, UCHAR after) {
        // For one block this gives eight reads of 0x44 before the final value, for three blocks
        // eighteen. The final value is what get_data sees once the last block is in, and it
        // decides between done and mismatch.
        dev.repeat(STATUS_REG, 0x44, 3 + 5 * blocks);
        dev.reads(STATUS_REG, {after});
    }

    static constexpr std::size_t kGuard = 64;
    SCSI_REQUEST_BLOCK srb;
    std::vector<std::uint8_t> buffer;
};

TEST_F(DataFixture, ThreeRawBlocksEachGetTheSyncField) {
    // The caller's blocks are 2352 bytes but the drive delivers 2340 of each. The 12 sync bytes
    // that make up the difference are produced by the driver, not read from the data register.
    prepare(DATA_MODE_2352, 3, 3 * 2352);
    std::vector<std::uint8_t> data;
    for (unsigned b = 0; b < 3; ++b) {
        auto v = block_bytes(b, 2340);
        data.insert(data.end(), v.begin(), v.end());
    }
    dev.reads(DATA_REG, data);
    script_status_for_blocks(3, 0x00);
    EXPECT_EQ(get_data(&adapter, &unit), GET_DATA_DONE);
    EXPECT_EQ(unit.block_count, 0u);
    EXPECT_EQ(unit.data_ptr, buffer.data() + 3 * 2352);
    const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    for (unsigned b = 0; b < 3; ++b) {
        // Blocks begin at 0, 2352 and 4704. A sync field written once for the whole transfer would
        // put the second and third block in the wrong place.
        const std::uint8_t* block = buffer.data() + b * 2352;
        EXPECT_EQ(std::memcmp(block, sync, 12), 0) << b;
        EXPECT_EQ(std::vector<std::uint8_t>(block + 12, block + 2352), block_bytes(b, 2340)) << b;
    }
    // One control write per block, not one for the whole transfer.
    EXPECT_EQ(dev.writes(CONTROL_REG), (std::vector<std::uint8_t>{0x3C, 0x3C, 0x3C}));
    EXPECT_EQ(dev.read_count(DATA_REG), 3u * 2340);
}

// A block that does not arrive whole (a result cut it short, or the drive dropped it) is not
// counted and leaves the data pointer at its start, where the next pass stores it again.
TEST_F(DataFixture, BlockNotArrivingWholeIsNotCountedAndLeavesThePointerAtItsStart) {
    struct Case {
        const char* what;
        SHORT mode;
        ULONG data_bytes;
        // The answer to the status read just before a block's last byte: 0x46 still signals data
        // but has a result beside it, and 0x00 signals nothing at all.
        UCHAR status_before_last_byte;
    } cases[] = {{"result with the last byte unread", DATA_MODE_2048, 2048, 0x46},
                 {"block dropped, no result", DATA_MODE_2048, 2048, 0x00},
                 {"raw block dropped after its sync field", DATA_MODE_2352, 2340, 0x00}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends with one scripted data byte unread, so both registers are given a new
        // value before the next script is queued.
        dev.set(DATA_REG, 0xFF).set(STATUS_REG, 0xFF);
        dev.clear_log();
        prepare(c.mode, 2, 2 * 2352);
        dev.reads(DATA_REG, block_bytes(0, c.data_bytes));
        // Seven reads take get_data through its entry checks and four of the block's five status
        // reads. The eighth is the one before the last byte, where the case's own status is put.
        dev.repeat(STATUS_REG, 0x44, 3 + 4);
        dev.reads(STATUS_REG, {c.status_before_last_byte});
        EXPECT_EQ(get_data(&adapter, &unit), GET_DATA_PENDING);
        // By now 2047 bytes, or the sync field and 2339 bytes, have been read. The pointer must go
        // back to the start of the block all the same, or the repeated block would be stored
        // behind the partial one.
        EXPECT_EQ(unit.data_ptr, buffer.data());
        EXPECT_EQ(unit.block_count, 2u);
        EXPECT_EQ(dev.read_count(DATA_REG), c.data_bytes - 1);
    }
}

TEST_F(DataFixture, SignalsThatDoNotFitTheTransfer) {
    struct Case {
        const char* what;
        ULONG blocks;
        UCHAR status;
        LONG expected;
    };
    // A signal that contradicts the transfer, such as a result while blocks are due or data when
    // none are, is a mismatch. Data ready without data available may still change, so it is
    // pending.
    for (Case c : {Case{"result instead of data", 2, ST_RESULT_READY, GET_DATA_MISMATCH},
                   Case{"no block expected, data ready", 0, 0x44, GET_DATA_MISMATCH},
                   Case{"data ready, none available", 2, ST_DATA_READY, GET_DATA_PENDING}}) {
        prepare(DATA_MODE_2048, c.blocks, 2 * 2048);
        dev.set(STATUS_REG, c.status);
        dev.clear_log();
        EXPECT_EQ(get_data(&adapter, &unit), c.expected) << c.what;
        EXPECT_EQ(unit.data_ptr, buffer.data()) << c.what;
        EXPECT_EQ(unit.block_count, c.blocks) << c.what;
        EXPECT_EQ(dev.read_count(DATA_REG), 0u) << c.what;
        // The decision comes before the control write that starts a block, so the drive's state
        // and the transfer fields are both left as they were.
        EXPECT_TRUE(dev.writes().empty()) << c.what;
    }
}

TEST_F(DataFixture, DataStillSignalledAfterTheLastBlockIsAMismatch) {
    prepare(DATA_MODE_2340, 1, 2340);
    dev.reads(DATA_REG, block_bytes(0, 2340));
    // 0x40 after the only block means that the drive has more than was asked for. The block itself
    // still counts: the pointer has moved by 2340 and the block count is 0 despite the mismatch.
    script_status_for_blocks(1, 0x40);
    EXPECT_EQ(get_data(&adapter, &unit), GET_DATA_MISMATCH);
    EXPECT_EQ(unit.block_count, 0u);
    EXPECT_EQ(unit.data_ptr, buffer.data() + 2340);
}

TEST_F(DataFixture, NothingIsStoredPastTheRequestBuffer) {
    // 3000 bytes hold the first block of 2048 and 952 bytes of the second. The remaining 1096 must
    // be read from the drive and dropped, with the pointer stopping at 3000.
    prepare(DATA_MODE_2048, 2, 3000);
    std::vector<std::uint8_t> data = block_bytes(0, 2048);
    auto second = block_bytes(1, 2048);
    data.insert(data.end(), second.begin(), second.end());
    dev.reads(DATA_REG, data);
    script_status_for_blocks(2, 0x00);
    EXPECT_EQ(get_data(&adapter, &unit), GET_DATA_DONE);
    EXPECT_EQ(unit.data_ptr, buffer.data() + 3000);
    // The count goes by blocks delivered, not blocks stored in full, so it reaches 0 and the
    // transfer ends as done.
    EXPECT_EQ(unit.block_count, 0u);
    EXPECT_EQ(dev.read_count(DATA_REG), 4096u);  // the drive still delivered both blocks
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 3000),
              std::vector<std::uint8_t>(data.begin(), data.begin() + 3000));
    for (std::size_t i = 3000; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xEE) << i;
}

TEST_F(DataFixture, SyncFieldGoesAtTheDataPointerAndStopsAtTheBufferEnd) {
    // Room for 20 bytes takes one full sync field of 12 and the first 8 bytes of another. The
    // guard byte at index 20 must keep its 0xEE.
    prepare(DATA_MODE_2352, 1, 20);
    const std::vector<std::uint8_t> sync{0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    sync_data(&adapter, &unit);
    EXPECT_EQ(unit.data_ptr, buffer.data() + 12);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 12), sync);
    sync_data(&adapter, &unit);  // only 8 bytes of room left
    EXPECT_EQ(unit.data_ptr, buffer.data() + 20);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 12, buffer.begin() + 20),
              std::vector<std::uint8_t>(sync.begin(), sync.begin() + 8));
    EXPECT_EQ(buffer[20], 0xEE);
    EXPECT_TRUE(dev.log().empty());
}

// ---------------------------------------------------------------------------------------------
// Probe.

class ProbeFixture : public DriveLink {
  protected:
    // What the probe reads back at +3 after the drain, one parameter byte, ten bytes.
    void script_fifo(UCHAR idle, UCHAR one, UCHAR ten) {
        dev.set(FIFO_STATUS_REG, 0x5A);
        // The four values in the order the probe reads +3: the byte it keeps, then the state after
        // draining, after one parameter byte and after ten.
        dev.reads(FIFO_STATUS_REG, {0x5A, idle, one, ten});
    }
};

TEST_F(ProbeFixture, FindsADriveAndLeavesItReset) {
    script_fifo(0xF3, 0xF5, 0xF0);
    // The probe drains one signal at a time: attention, result and data are each followed by a
    // control write of their own bit, 0x01, 0x02 and 0x04. 0x00 then means nothing is left.
    dev.reads(STATUS_REG, {ST_ATTENTION, ST_RESULT_READY, ST_DATA_READY, 0x00});
    // If the probe added the stored mask, the reset would show up as 0xB8 instead of 0x80.
    drive().irq_mask = 0x38;  // the probe writes bare values
    kova::platform::Nanos before = machine.clock().now();
    EXPECT_TRUE(check_for_drive(&adapter, &unit));
    // The probe has to let at least a second of simulated time pass.
    EXPECT_GE(machine.clock().now() - before, kova::platform::kSecond);
    std::vector<std::string> expected{"R3=5A", "W3=80", "R0=01", "R1=FF", "W3=01", "R0=02",
                                      "R1=FF", "R1=FF", "W3=02", "R0=04", "W3=04", "R0=00",
                                      "R0=00", "R0=00", "R0=00", "R3=F3", "W1=55", "R3=F5"};
    // Nine more bytes follow the single one already in the list, so the next read of +3 sees the
    // queue after ten.
    expected.insert(expected.end(), 9, "W1=55");
    expected.insert(expected.end(), {"R3=F0", "W3=80"});
    EXPECT_EQ(conversation(), expected) << dev.dump();
}

TEST_F(ProbeFixture, EachComparisonFailsTheProbeAndGivesTheKeptByteBack) {
    struct Case {
        UCHAR idle, one, ten;
        bool found;
        std::size_t param_writes;
    };
    // Both bad idle values stop the probe before it writes a parameter. A value unchanged after
    // one byte stops it at one, and a wrong value after ten stops it at ten. The last row shows
    // that 0xF1 and 0xF4 are accepted as well as the 0xF5 and 0xF0 of the test above.
    for (Case c : {Case{0xF7, 0xF5, 0xF0, false, 0}, Case{0xFF, 0xF5, 0xF0, false, 0},
                   Case{0xF3, 0xF3, 0xF0, false, 1}, Case{0xF3, 0xF1, 0xF1, false, 10},
                   Case{0xF3, 0xF1, 0xF4, true, 10}}) {
        dev.clear_log();
        dev.set(STATUS_REG, 0x00);
        script_fifo(c.idle, c.one, c.ten);
        EXPECT_EQ(check_for_drive(&adapter, &unit), c.found) << int(c.idle) << int(c.one);
        EXPECT_EQ(dev.writes(PARAM_REG).size(), c.param_writes);
        std::vector<std::uint8_t> control = dev.writes(CONTROL_REG);
        ASSERT_FALSE(control.empty());
        EXPECT_EQ(control.front(), 0x80);
        // A probe that fails must write back 0x5A, the byte it read at +3 before its own reset, so
        // the port is left with the value it had. A drive that was found ends with a reset
        // instead.
        EXPECT_EQ(control.back(), c.found ? 0x80 : 0x5A);
    }
}

// ---------------------------------------------------------------------------------------------
// Attention.

TEST_F(DriveLink, TwoQueuedAttentionCodesAreHandledInOneCall) {
    // The service looks at the status again after each clear and takes the next code while
    // attention is still up. Both codes are gone after one call, with the third status read ending
    // it.
    dev.reads(STATUS_REG, {0x01, 0x01, 0x00});
    dev.reads(RESULT_REG, {ATTN_MEDIA_CHANGED, ATTN_SPINNING});
    drive().irq_mask = 0x08;
    drive().attention_state = ATTN_STATE_NORMAL;
    drive().toc_valid = 1;
    drive().reset_pending = 1;
    handle_attention(&adapter);
    EXPECT_EQ(conversation(), (std::vector<std::string>{"R0=01", "R1=80", "W3=09", "R0=01", "R1=24",
                                                        "W3=09", "R0=00"}));
    EXPECT_EQ(drive().attention_state, ATTN_STATE_RESET);  // 0x80 answered the reset
    // The later code decides the disc state, while the attention state set by the first code
    // survives it.
    EXPECT_EQ(drive().disc_state, DISC_SPINNING);
    EXPECT_EQ(drive().toc_valid, 0u);
    EXPECT_EQ(drive().reset_pending, 0);
}

TEST_F(DriveLink, CodeFFWithALiveStatusHasNoEffect) {
    // After a code of 0xFF the status is read once more. 0x41 is not 0xFF, so the drive is there,
    // the code is ignored and the service goes on to the next code.
    dev.reads(STATUS_REG, {0x01, 0x41, 0x41, 0x00});
    dev.reads(RESULT_REG, {0xFF, ATTN_NO_DISC});
    drive().attention_state = ATTN_STATE_NORMAL;
    drive().disc_state = DISC_TOC_READY;
    handle_attention(&adapter);
    EXPECT_EQ(conversation(), (std::vector<std::string>{"R0=01", "R1=FF", "W3=01", "R0=41", "R0=41",
                                                        "R1=21", "W3=01", "R0=00"}));
    EXPECT_EQ(drive().attention_state, ATTN_STATE_NORMAL);
    EXPECT_EQ(drive().disc_state, DISC_ABSENT);
}

TEST_F(DriveLink, CodeFFWithStatusFFMeansTheDriveIsGone) {
    // 0xFF has the attention bit set, so it first looks like an ordinary attention. The second
    // 0xFF on the repeated read tells the two apart, and the service stops there even though the
    // bit never goes away.
    dev.set(STATUS_REG, 0xFF);
    dev.set(RESULT_REG, 0xFF);
    drive().attention_state = ATTN_STATE_MEDIA_CHANGED;
    drive().disc_state = DISC_TOC_READY;
    handle_attention(&adapter);
    EXPECT_EQ(conversation(), (std::vector<std::string>{"R0=FF", "R1=FF", "W3=01", "R0=FF"}));
    EXPECT_EQ(drive().attention_state, ATTN_STATE_DOWN);
    EXPECT_EQ(drive().disc_state, DISC_UNKNOWN);
}

TEST_F(DriveLink, AttentionCodesFoldIntoTheDriveRecord) {
    struct Case {
        UCHAR code;
        LONG disc_state;
        SHORT attention_state;
        ULONG toc_valid;
        bool play_ended;
    };
    // Used as the state before each code. No code in the table leads to it, so finding it
    // afterwards means the code left the disc state alone.
    const LONG kKeep = DISC_TOC_READY_EXT;
    // 0x27, 0x90 and 0x94 end a play. 0x28, 0x29 and 0x80 make the stored table of contents
    // invalid, while 0x2C does not, although it sets the same two states as 0x28. No reset is
    // pending here, so 0x80 reports a changed medium.
    for (Case c : {Case{0x21, DISC_ABSENT, ATTN_STATE_NORMAL, 1, false},
                   Case{0x24, DISC_SPINNING, ATTN_STATE_NORMAL, 1, false},
                   Case{0x27, DISC_STOPPED, ATTN_STATE_NORMAL, 1, true},
                   Case{0x28, DISC_UNKNOWN, ATTN_STATE_NOT_READY, 0, false},
                   Case{0x29, DISC_UNKNOWN, ATTN_STATE_NOT_READY, 0, false},
                   Case{0x2C, DISC_UNKNOWN, ATTN_STATE_NOT_READY, 1, false},
                   Case{0x62, DISC_TOC_READY, ATTN_STATE_NORMAL, 1, false},
                   Case{0x80, DISC_CHANGED, ATTN_STATE_MEDIA_CHANGED, 0, false},
                   Case{0x90, kKeep, ATTN_STATE_NORMAL, 1, true},
                   Case{0x94, kKeep, ATTN_STATE_NORMAL, 1, true},
                   Case{0x22, kKeep, ATTN_STATE_NORMAL, 1, false},
                   Case{0x70, kKeep, ATTN_STATE_NORMAL, 1, false}}) {
        dev.reads(STATUS_REG, {0x01, 0x00});
        dev.reads(RESULT_REG, {c.code});
        // The record is filled again for each code, because the previous one may have changed any
        // of these fields.
        drive().disc_state = kKeep;
        drive().attention_state = ATTN_STATE_NORMAL;
        drive().toc_valid = 1;
        drive().audio_status = AUDIO_PLAYING;
        std::memset(drive().play_msf, 9, sizeof drive().play_msf);
        handle_attention(&adapter);
        EXPECT_EQ(drive().disc_state, c.disc_state) << std::hex << int(c.code);
        EXPECT_EQ(drive().attention_state, c.attention_state) << std::hex << int(c.code);
        EXPECT_EQ(drive().toc_valid, c.toc_valid) << std::hex << int(c.code);
        EXPECT_EQ(drive().audio_status, c.play_ended ? AUDIO_COMPLETED : AUDIO_PLAYING)
            << std::hex << int(c.code);
        // The first and the last byte are checked, so clearing only part of the play position is
        // noticed.
        EXPECT_EQ(drive().play_msf[0], c.play_ended ? 0 : 9) << std::hex << int(c.code);
        EXPECT_EQ(drive().play_msf[5], c.play_ended ? 0 : 9) << std::hex << int(c.code);
    }
}

TEST_F(DriveLink, NoAttentionMeansOneStatusRead) {
    // Result, data ready and data available are all set, but not bit 0x01. The service must then
    // leave the result register alone, since reading it would take a byte of the result.
    dev.set(STATUS_REG, 0x46);
    handle_attention(&adapter);
    EXPECT_EQ(conversation(), (std::vector<std::string>{"R0=46"}));
}

TEST_F(DriveLink, AttentionThatNeverClearsEndsTheServiceAtItsBound) {
    dev.set(STATUS_REG, ST_ATTENTION);
    dev.set(RESULT_REG, 0x23);
    handle_attention(&adapter);
    std::size_t codes = dev.read_count(RESULT_REG);
    // The two limits leave the exact bound open: it may be changed as long as a short queue is
    // still emptied and the call still ends.
    EXPECT_GE(codes, 8u);    // far more than a working drive queues
    EXPECT_LE(codes, 256u);  // and the call still returns promptly
}

TEST_F(DriveLink, MediaChangePredicates) {
    // The query and the clear work on the drive record alone, as the empty log at the end
    // confirms. Clearing goes back to ATTN_STATE_NORMAL, after which the query is false.
    drive().attention_state = ATTN_STATE_MEDIA_CHANGED;
    EXPECT_TRUE(media_changed_attn_code(&adapter, &unit));
    clr_media_changed_attn_code(&adapter, &unit);
    EXPECT_EQ(drive().attention_state, ATTN_STATE_NORMAL);
    EXPECT_FALSE(media_changed_attn_code(&adapter, &unit));
    EXPECT_TRUE(dev.log().empty());
}

// ---------------------------------------------------------------------------------------------
// Waiting for a reset.

TEST_F(DriveLink, ResetDelayReturnsAtTheAttentionEvenWithResetStillPending) {
    // Idle and busy both keep the delay going, and only the attention in the third read ends it.
    dev.reads(STATUS_REG, {0x00, 0x80, 0x01});
    drive().reset_pending = 1;
    kova::platform::Nanos before = machine.clock().now();
    EXPECT_TRUE(drive_reset_delay(&adapter, &unit));
    EXPECT_GE(machine.clock().now() - before, 125 * kova::platform::kMillisecond);
    EXPECT_EQ(dev.read_count(STATUS_REG), 3u);
    EXPECT_EQ(dev.read_count(RESULT_REG), 0u);  // the code is left for the caller
    // The flag is cleared when the code is handled, and the delay does not read the code, so it
    // has to be still set here.
    EXPECT_EQ(drive().reset_pending, 1);
}

TEST_F(DriveLink, ResetDelayReturnsWhenTheResetIsNoLongerPending) {
    dev.set(STATUS_REG, 0x00);
    // No attention is signalled, so the cleared flag alone has to end the delay, after a single
    // status read.
    drive().reset_pending = 0;
    EXPECT_TRUE(drive_reset_delay(&adapter, &unit));
    EXPECT_EQ(dev.read_count(STATUS_REG), 1u);
}

// ---------------------------------------------------------------------------------------------
// Byte helpers.

TEST(ByteHelpers, CopyAndFillTouchExactlyTheirRange) {
    std::vector<std::uint8_t> buf(16, 0xEE);
    const std::uint8_t src[5] = {1, 2, 3, 4, 5};
    // The copy fills bytes 2 to 6 and the fill bytes 9 to 11. Bytes 7 and 8 lie between them and
    // must stay 0xEE, which shows an overrun of the copy or an early start of the fill.
    copy_bytes(buf.data() + 2, src, 5);
    fill_bytes(buf.data() + 9, 0x00, 3);
    // A count of 0 must write nothing, so byte 0 keeps its 0xEE.
    copy_bytes(buf.data(), src, 0);
    EXPECT_EQ(buf, (std::vector<std::uint8_t>{0xEE, 0xEE, 1, 2, 3, 4, 5, 0xEE, 0xEE, 0, 0, 0, 0xEE,
                                              0xEE, 0xEE, 0xEE}));
}

}  // namespace
