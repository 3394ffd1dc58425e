// Play addresses too far out for the drive's BCD form.
#include "tests/system/commands_fixture.h"

namespace kova::test {
namespace {

class FarPlayTest : public CommandsTest {};

// Minutes of 256 and more must not wrap into a small minute the drive would play from: they
// lie past the disc, like every block past its last one (99:59:74 included).
TEST_F(FarPlayTest, StartBlocksBeyondMinute99AreRefusedWhateverTheirSize) {
    start(audio_disc());
    for (std::uint32_t minute : {100u, 256u, 257u, 512u + 3u}) {
        SCOPED_TRACE(minute);
        const std::uint32_t lba = minute * 60 * 75 - 150;
        log_->clear();
        auto r = run(play_audio10(lba, 75));
        EXPECT_SENSE(r, 0x05, 0x21, 0x00);
        EXPECT_TRUE(log_->opcodes().empty());
        EXPECT_EQ(run(play_audio10(lba, 0)).sense_key(), 0x05);  // nor a seek there
    }
    log_->clear();
    EXPECT_SENSE(run(play_audio10(100 * 60 * 75 - 150 - 1, 0)), 0x05, 0x21, 0x00);
    EXPECT_TRUE(log_->opcodes().empty());
}

}  // namespace
}  // namespace kova::test
