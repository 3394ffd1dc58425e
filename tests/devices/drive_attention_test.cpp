// Attention codes as a host sees them around a command, and a TOC read that ends a play.
#include <gtest/gtest.h>

#include "devices/synthetic_disc.h"
#include "tests/devices/drive_bench.h"

namespace kova::devices::testing {
namespace {

class AttentionAroundCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        disc_ = SyntheticDiscBuilder()
                    .data_track(1000, TrackMode::Mode1, 1)
                    .audio_track_blocks(3000)
                    .build();
        b.load(disc_);
    }
    DiscPtr disc_;
    DriveBench b;
};

// The host reads a code, and the command's result arrives before it acknowledges the code:
// the acknowledgement still takes that code away, so it is not served a second time.
TEST_F(AttentionAroundCommands, CodeAcknowledgedAfterTheResultCameIsNotShownAgain) {
    b.send(op::kMechStatus);
    b.drive->faults().raise_spurious_attention(0x62);
    ASSERT_TRUE(b.status() & reg::kAttention);
    EXPECT_EQ(b.in(reg::kResult), 0x62);
    b.clock.advance(1 * kMillisecond);  // the result is posted meanwhile
    b.control(reg::kClearAttention);
    EXPECT_TRUE(b.read_result().ok());
    EXPECT_EQ(b.status() & reg::kAttention, 0);
    EXPECT_TRUE(b.take_attentions().empty());
}

// Reading the lead-in (whole disc or one session) ends an audio play: no pause to resume
// from, and the mechanical status shows neither playing nor paused.
TEST_F(AttentionAroundCommands, TocReadEndsAPlay) {
    const std::int32_t audio = disc_->layout().tracks[1].start;
    for (std::uint8_t opcode : {op::kReadToc, op::kReadSessionToc}) {
        SCOPED_TRACE(int(opcode));
        std::vector<std::uint8_t> p{0x03};
        for (auto x : DriveBench::msf(audio))
            p.push_back(x);
        for (auto x : DriveBench::msf(audio + 2000))
            p.push_back(x);
        ASSERT_TRUE(b.command(op::kPlay, p).ok());
        b.idle(200 * kMillisecond);
        ASSERT_TRUE(b.drive->playing());
        std::vector<std::uint8_t> params;
        if (opcode == op::kReadSessionToc)
            params.push_back(1);
        ASSERT_TRUE(b.command(opcode, params).ok());
        EXPECT_FALSE(b.drive->playing());
        EXPECT_EQ(b.mech().data[1] & 0x30, 0) << "neither playing nor paused";
        b.wait_mech(0x02, 0);
        // A resume of that play starts it from its start address again.
        p[0] = 0x02;
        ASSERT_TRUE(b.command(op::kPlay, p).ok());
        b.idle(20 * kMillisecond);
        EXPECT_LT(b.drive->head_position(), audio + 10);
        ASSERT_TRUE(b.command(op::kStop).ok());
    }
}

}  // namespace
}  // namespace kova::devices::testing
