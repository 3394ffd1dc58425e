// The opcode table and its lookup, the address checks, and the sense data each error code
// produces.
#include <gtest/gtest.h>

#include <set>

#include "miniport/kova.h"

// Strict ascent from entry 1 on proves that the table is sorted and holds no opcode twice, so each
// opcode has exactly one index for find_cmd to return.
TEST(IntakeTables, EveryOpcodeIsFoundAtItsEntryAndNoOtherIs) {
    std::set<int> known;
    for (LONG i = 1; i < LOOKUP_TABLE_ENTRIES; ++i) {
        SCOPED_TRACE(i);
        // Entry 0 stays out of the order check, so the first pair compared is entries 1 and 2.
        if (i > 1) {
            EXPECT_LT(lookup_table[i - 1].opcode, lookup_table[i].opcode);
        }
        // The result counts from the pointer passed in, not from the start of lookup_table. Opcode
        // 0x00 sits in lookup_table[1] and must come back as 0, so a caller adds 1 to reach the
        // entry.
        EXPECT_EQ(find_cmd(&lookup_table[1], lookup_table[i].opcode, LOOKUP_TABLE_ENTRIES - 1),
                  i - 1);
        known.insert(lookup_table[i].opcode);
    }
    // Runs through every value a UCHAR opcode can hold. Those collected in known are skipped and
    // the rest must give -1.
    for (int op = 0; op < 256; ++op) {
        if (!known.count(op)) {
            EXPECT_EQ(find_cmd(&lookup_table[1], UCHAR(op), LOOKUP_TABLE_ENTRIES - 1), -1) << op;
        }
    }
    // 0x00 is the opcode of the first entry searched, so only the count of 0 can make this lookup
    // miss.
    EXPECT_EQ(find_cmd(&lookup_table[1], 0x00, 0), -1);
    // With the offset of 1 added, a miss of -1 becomes index 0, which is where the handler for
    // unsupported opcodes has to sit.
    EXPECT_EQ(lookup_table[0].handler, unsupported_cmd);
}

// Holds a second, hand-written copy of the table, so a changed flag or handler in the driver must
// be changed here as well.
TEST(IntakeTables, EntriesCarryTheirHandlersAndChecks) {
    struct Row {
        UCHAR opcode;
        KOVA_HANDLER handler;
        UCHAR clear_sense, check_ready;
        LONG state;
        USHORT bring_up, during_audio, audio_error;
    };
    const Row rows[] = {
        {0x00, test_unit_ready_cmd, 1, 0, 0, 0, 1, ERR_NOT_READY},
        {0x01, rezero_unit_cmd, 1, 1, 6, 1, 0, ERR_NOT_READY},
        {0x03, request_sense_cmd, 0, 0, 0, 0, 1, ERR_NOT_READY},
        {0x08, read_cmd, 1, 1, 6, 1, 0, ERR_NOT_READY},
        {0x0B, seek_cmd, 1, 1, 6, 1, 0, ERR_NOT_READY},
        {0x12, inquiry_cmd, 1, 0, 0, 0, 1, ERR_NOT_READY},
        {0x15, mode_select_cmd, 1, 0, 0, 0, 1, ERR_NOT_READY},
        {0x1A, mode_sense_cmd, 1, 0, 0, 0, 1, ERR_NOT_READY},
        {0x1B, start_stop_unit_cmd, 1, 0, 0, 0, 1, ERR_NOT_READY},
        {0x1E, prevent_allow_medium_removal_cmd, 1, 0, 0, 0, 1, ERR_NOT_READY},
        {0x25, read_cd_rom_capacity_cmd, 1, 1, 6, 1, 1, ERR_NOT_READY},
        {0x28, read_cmd, 1, 1, 6, 1, 0, ERR_NOT_READY},
        {0x2B, seek_cmd, 1, 1, 6, 1, 0, ERR_NOT_READY},
        {0x42, read_sub_channel_cmd, 1, 1, 6, 1, 1, ERR_NOT_READY},
        {0x43, read_toc_cmd, 1, 1, 6, 1, 1, ERR_NOT_READY},
        {0x44, read_header_cmd, 1, 1, 5, 0, 1, ERR_NOT_READY},
        {0x45, play_audio_cmd, 1, 1, 6, 1, 1, ERR_NOT_READY},
        {0x47, play_audio_msf_cmd, 1, 1, 6, 1, 1, ERR_NOT_READY},
        {0x4B, pause_resume_cmd, 1, 1, 6, 1, 1, ERR_HARDWARE},
        {0x4E, stop_play_scan_cmd, 1, 0, 0, 0, 1, ERR_NOT_READY},
    };
    // An entry added to lookup_table without a row here stops the build. It also keeps the loop
    // below, which runs to the table's size, inside rows.
    static_assert(sizeof(rows) / sizeof(rows[0]) == LOOKUP_TABLE_ENTRIES - 1);
    for (LONG i = 0; i < LOOKUP_TABLE_ENTRIES - 1; ++i) {
        const COMMAND_ENTRY& e = lookup_table[i + 1];
        const Row& r = rows[i];
        SCOPED_TRACE(int(r.opcode));
        EXPECT_EQ(e.opcode, r.opcode);
        EXPECT_EQ(e.handler, r.handler);
        EXPECT_EQ(e.clear_sense, r.clear_sense);
        EXPECT_EQ(e.check_ready, r.check_ready);
        EXPECT_EQ(e.required_state, r.state);
        EXPECT_EQ(e.may_bring_up, r.bring_up);
        EXPECT_EQ(e.allowed_during_audio, r.during_audio);
        EXPECT_EQ(e.audio_error, r.audio_error);
    }
}

// Rows with several wrong fields fix the order of the checks: 1/5/3 fails on the path although
// target and LUN are wrong too, and 0/5/3 fails on the LUN before the target. With no drives, even
// target 0 is refused.
TEST(IntakeTables, AddressChecksInTheirOrder) {
    struct Case {
        UCHAR path, target, lun, drives;
        UCHAR status;  // 0: accepted
    };
    const Case cases[] = {
        {0, 0, 0, 1, 0},
        {0, 1, 0, 2, 0},
        {1, 5, 3, 1, SRB_STATUS_INVALID_PATH_ID},
        {0, 5, 3, 1, SRB_STATUS_INVALID_LUN},
        {0, 1, 0, 1, SRB_STATUS_INVALID_TARGET_ID},
        {0, 2, 0, 2, SRB_STATUS_INVALID_TARGET_ID},
        {0, 0, 0, 0, SRB_STATUS_INVALID_TARGET_ID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.path) << "/" << int(c.target) << "/" << int(c.lun)
                                        << " drives " << int(c.drives));
        ADAPTER_EXTENSION adapter{};
        UNIT_EXTENSION unit{};
        SCSI_REQUEST_BLOCK srb{};
        adapter.drive_count = c.drives;
        srb.PathId = c.path;
        srb.TargetId = c.target;
        srb.Lun = c.lun;
        // 0x55 is a marker: an accepted address must leave the status as it was, while a refused
        // one must overwrite it.
        srb.SrbStatus = 0x55;
        EXPECT_EQ(validDevice(&adapter, &unit, &srb), c.status == 0);
        EXPECT_EQ(srb.SrbStatus, c.status == 0 ? 0x55 : c.status);
    }
}

TEST(IntakeTables, SenseDataForEveryNamedCode) {
    struct Case {
        USHORT code;
        UCHAR key, asc, ascq;
    };
    const Case cases[] = {
        {ERR_NOT_READY, 0x02, 0x04, 0x00},          {ERR_INVALID_OPCODE, 0x05, 0x20, 0x00},
        {ERR_SEEK_FAILED, 0x0B, 0x02, 0x00},        {ERR_ADDRESS_RANGE, 0x05, 0x21, 0x00},
        {ERR_READ_FAILED, 0x0B, 0x11, 0x00},        {ERR_HARDWARE, 0x04, 0x00, 0x00},
        {ERR_INVALID_FIELD, 0x05, 0x24, 0x00},      {ERR_MEDIUM_CHANGED, 0x06, 0x28, 0x00},
        {ERR_PARAMETER_LENGTH, 0x05, 0x1A, 0x00},   {ERR_NOT_PLAYING, 0x05, 0x2C, 0x00},
        {ERR_ILLEGAL_TRACK_MODE, 0x05, 0x64, 0x00}, {ERR_NO_MEDIUM, 0x02, 0x3A, 0x00},
        {ERR_INVALID_PARAMETER, 0x05, 0x26, 0x00},  {ERR_RESET_OCCURRED, 0x06, 0x29, 0x00},
        {ERR_REMOVAL_PREVENTED, 0x05, 0x53, 0x02},  {ERR_SAVING_NOT_SUPPORTED, 0x05, 0x39, 0x00},
    };
    ADAPTER_EXTENSION adapter{};
    UNIT_EXTENSION unit{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The 0xAA fill makes a byte that setup_sense_data fails to write show up, including those
        // expected to be zero.
        fill_bytes(unit.sense, 0xAA, SENSE_DATA_SIZE);
        setup_sense_data(&adapter, &unit, c.code);
        // Fixed-format sense data: 0x70 in byte 0, the key in byte 2, the additional length 0x0A
        // in byte 7, and the two additional codes in bytes 12 and 13. The rest is zero.
        UCHAR expected[SENSE_DATA_SIZE] = {0x70, 0, c.key, 0, 0, 0,     0,
                                           0x0A, 0, 0,     0, 0, c.asc, c.ascq};
        EXPECT_EQ(std::vector<UCHAR>(unit.sense, unit.sense + SENSE_DATA_SIZE),
                  std::vector<UCHAR>(expected, expected + SENSE_DATA_SIZE));
    }
    // The buffer still holds the last case's key and codes here. Clearing has to zero them but
    // keep the 0x70 and 0x0A of the header.
    clear_sense_data(&adapter, &unit);
    UCHAR cleared[SENSE_DATA_SIZE] = {0x70, 0, 0, 0, 0, 0, 0, 0x0A};
    EXPECT_EQ(std::vector<UCHAR>(unit.sense, unit.sense + SENSE_DATA_SIZE),
              std::vector<UCHAR>(cleared, cleared + SENSE_DATA_SIZE));
    // A code without a table entry is reported as a hardware error, not read past the table.
    setup_sense_data(&adapter, &unit, 0x80FF);
    // The call before this one left the key at 0, so 0x04, the key of ERR_HARDWARE, can only come
    // from the unknown code.
    EXPECT_EQ(unit.sense[2], 0x04);
}
