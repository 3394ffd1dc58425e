// The state gate's audio rule, on a drive whose disc is already where every command needs it:
// every command passes unless the record says a play runs and the command is one that audio
// play refuses, a read or a seek (the gate then asks the drive first; tests/system covers
// that). Nothing here reaches the drive, which this test does not have.
#include <gtest/gtest.h>

#include <set>

#include "miniport/kova.h"

// The mode commands run while audio plays: a player reads and sets the volume then.
TEST(StateGate, OnlyDataAndSeekCommandsWaitForAPlay) {
    const std::set<UCHAR> refused = {0x01, 0x08, 0x0B, 0x28, 0x2B};
    ADAPTER_EXTENSION adapter{};
    UNIT_EXTENSION unit{};
    adapter.drive_count = 1;
    adapter.drive[0].disc_state = DISC_TOC_READY_EXT;
    for (LONG status : {AUDIO_NONE, AUDIO_PAUSED, AUDIO_PLAYING, AUDIO_COMPLETED}) {
        adapter.drive[0].audio_status = status;
        for (LONG i = 1; i < LOOKUP_TABLE_ENTRIES; ++i) {
            const COMMAND_ENTRY& entry = lookup_table[i];
            SCOPED_TRACE(testing::Message()
                         << "opcode " << int(entry.opcode) << " audio " << status);
            EXPECT_EQ(entry.allowed_during_audio == 0, refused.count(entry.opcode) == 1);
            if (status == AUDIO_PLAYING && refused.count(entry.opcode))
                continue;
            EXPECT_EQ(cmd_state_ok(&adapter, &unit, &entry), ERR_NONE);
        }
    }
    EXPECT_EQ(adapter.drive[0].disc_state, DISC_TOC_READY_EXT);
}
