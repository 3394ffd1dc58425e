// A disc that leaves the drive while a command still depends on it: the command is answered
// with "disc lost" (0x2D) at once, the drive is not left busy, and nothing goes on playing.
#include <gtest/gtest.h>

#include <functional>

#include "devices/synthetic_disc.h"
#include "tests/devices/drive_bench.h"

namespace kova::devices::testing {
namespace {

class DiscLostDuringCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        disc_ = SyntheticDiscBuilder()
                    .data_track(60000, TrackMode::Mode1, 1)
                    .audio_track_blocks(3000)
                    .build();
        b.load(disc_);
    }
    std::vector<std::uint8_t> play_params(std::int32_t from, std::int32_t to) {
        std::vector<std::uint8_t> p{0x03};
        for (auto x : DriveBench::msf(from))
            p.push_back(x);
        for (auto x : DriveBench::msf(to))
            p.push_back(x);
        return p;
    }
    DiscPtr disc_;
    DriveBench b;
};

TEST_F(DiscLostDuringCommand, PendingCommandFailsWithDiscLost) {
    const std::int32_t audio = disc_->layout().tracks[1].start;
    struct Case {
        const char* what;
        std::function<void()> start;
        std::function<void()> hands;
    };
    const std::vector<Case> cases = {
        {"seek under way", [&] { b.send(op::kSeek, DriveBench::msf(59000)); },
         [&] { b.drive->remove(); }},
        {"play seeking to its start", [&] { b.send(op::kPlay, play_params(audio, audio + 150)); },
         [&] { b.drive->remove(); }},
        {"seek waiting for the spin-up",
         [&] {
             ASSERT_TRUE(b.command(op::kSpinDown).ok());
             b.idle(1 * kSecond);
             ASSERT_TRUE(b.command(op::kSpinUp).ok());
             b.send(op::kSeek, DriveBench::msf(100));
         },
         [&] { b.drive->remove(); }},
        {"seek under way, eject button", [&] { b.send(op::kSeek, DriveBench::msf(59000)); },
         [&] { b.drive->press_eject(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.start();
        b.clock.advance(10 * kMillisecond);
        c.hands();
        Result r = b.read_result(3 * kSecond);
        EXPECT_TRUE(r.failed_with(0x2D)) << "status " << int(r.status) << " code " << int(r.code);
        EXPECT_EQ(b.status() & reg::kBusy, 0);
        b.idle(1500 * kMillisecond);
        EXPECT_FALSE(b.drive->playing());
        EXPECT_TRUE(b.command(op::kMechStatus).ok());
        // Next case: the same disc back in, read in again.
        b.load(disc_);
    }
}

}  // namespace
}  // namespace kova::devices::testing
