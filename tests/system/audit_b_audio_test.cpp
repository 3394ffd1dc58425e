// Play addresses too far out for the drive's BCD form.
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

class FarPlayTest : public CommandsTest {};

// Minutes of 256 and more must not wrap into a small minute the drive would play from.
TEST_F(FarPlayTest, StartBlocksBeyondMinute99AreRefusedWhateverTheirSize) {
    start(audio_disc());
    for (std::uint32_t minute : {100u, 256u, 257u, 512u + 3u}) {
        SCOPED_TRACE(minute);
        const std::uint32_t lba = minute * 60 * 75 - 150;
        log_->clear();
        auto r = run(play_audio10(lba, 75));
        EXPECT_SENSE(r, 0x05, 0x24, 0x00);
        EXPECT_TRUE(log_->opcodes().empty());
        EXPECT_EQ(run(play_audio10(lba, 0)).sense_key(), 0x05);  // nor a seek there
    }
    // The last block with a BCD form, 99:59:74, still goes to the drive (which decides).
    log_->clear();
    run(play_audio10(100 * 60 * 75 - 150 - 1, 0));
    ASSERT_EQ(log_->opcodes(), (std::vector<std::uint8_t>{DRV_SEEK}));
    EXPECT_EQ(log_->sent()[0].params, (std::vector<std::uint8_t>{0x99, 0x59, 0x74}));
}

}  // namespace
}  // namespace kova::test
