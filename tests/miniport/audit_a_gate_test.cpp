// The state gate's audio rule, on a drive whose disc is already where every command needs it,
// so the gate decides on the audio status alone and sends nothing to the drive.
#include <gtest/gtest.h>

#include <set>

#include "miniport/kova.h"

TEST(AuditGate, WhileAudioPlaysOnlyDataSeekAndModeCommandsAreRefused) {
    const std::set<UCHAR> refused = {0x01, 0x08, 0x0B, 0x15, 0x1A, 0x28, 0x2B};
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
            bool refuse = status == AUDIO_PLAYING && refused.count(entry.opcode);
            EXPECT_EQ(cmd_state_ok(&adapter, &unit, &entry), refuse ? ERR_NOT_READY : ERR_NONE);
        }
    }
    EXPECT_EQ(adapter.drive[0].disc_state, DISC_TOC_READY_EXT);
}
