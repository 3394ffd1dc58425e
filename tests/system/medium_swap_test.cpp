// A disc swapped in one of two drives, with reads sent at every point of the tray's travel and
// of the load that follows: no read returns anything of the new disc before the unit
// attention for it, the change is reported once and only by the drive that had it, and the
// new disc is then read. For the drive that loads by itself and for the one that waits.
#include <gtest/gtest.h>

#include "devices/synthetic_disc.h"
#include "tests/support/kova_system.h"

namespace kova::test {
namespace {

using devices::DiscPtr;
using devices::DriveConfig;
using devices::SyntheticDiscBuilder;
using devices::TrackMode;
using platform::kMillisecond;
using platform::kSecond;
using platform::Nanos;

DiscPtr disc(std::uint32_t seed) {
    return SyntheticDiscBuilder().data_track(3000, TrackMode::Mode1, seed).build();
}

constexpr std::uint32_t kLba = 100;

struct Param {
    const char* name;
    bool loads_by_itself;
    std::vector<Nanos> delays;  // from the swap to the first read
    friend void PrintTo(const Param& p, std::ostream* os) { *os << p.name; }
};

class MediumSwap : public ::testing::TestWithParam<Param> {};

TEST_P(MediumSwap, NothingOfTheNewDiscBeforeItsUnitAttention) {
    const DriveConfig timing;
    for (std::size_t i = 0; i < GetParam().delays.size(); ++i) {
        const Nanos delay = GetParam().delays[i];
        const std::uint8_t changed = i % 2, other = 1 - changed;
        SCOPED_TRACE(testing::Message() << "first read " << delay / kMillisecond << " ms after"
                                        << " the swap in drive " << int(changed));
        DiscPtr old_disc = disc(3), new_disc = disc(9), other_disc = disc(5);
        rig::RigOptions o =
            changed ? two_drives(other_disc, old_disc) : two_drives(old_disc, other_disc);
        o.drive_config.loads_by_itself = GetParam().loads_by_itself;
        rig::Rig r(o);
        ASSERT_TRUE(ready(r, 0));
        ASSERT_TRUE(ready(r, 1));
        ASSERT_TRUE(r.execute(read10(kLba, 1), 2048, changed).ok());

        r.drive(changed).insert(new_disc);  // takes the old disc out first
        r.machine().run_for(delay);

        const std::vector<std::uint8_t> want_new = expected_data(*new_disc, kLba, 1);
        const std::vector<std::uint8_t> want_other = expected_data(*other_disc, kLba, 1);
        int attentions = 0;
        bool new_read = false;
        const Nanos until = r.machine().clock().now() + timing.eject_time + timing.spin_up_time +
                            timing.toc_read_time + 5 * kSecond;
        while (!new_read && r.machine().clock().now() < until) {
            platform::ScsiResult res = r.execute(read10(kLba, 1), 2048, changed);
            ASSERT_TRUE(res.completed);
            if (res.ok()) {
                ASSERT_EQ(attentions, 1) << "a block served before the unit attention";
                ASSERT_EQ(res.data, want_new);
                new_read = true;
            } else if (res.sense_key() == 6) {
                EXPECT_EQ(res.asc(), 0x28);
                ++attentions;
            } else {
                EXPECT_EQ(res.sense_key(), 2) << "a failure other than NOT READY";
                EXPECT_EQ(res.transferred, 0u);
            }
            platform::ScsiResult o_res = r.execute(read10(kLba, 1), 2048, other);
            ASSERT_TRUE(o_res.ok()) << "the other drive heard of a change";
            EXPECT_EQ(o_res.data, want_other);
            r.machine().run_for(100 * kMillisecond);
        }
        EXPECT_TRUE(new_read) << "the new disc never became readable";
        EXPECT_EQ(attentions, 1);
    }
}

// The tray closes 1 s after the swap; the drive that loads by itself has spun up 1.5 s later
// and read the lead-in 0.8 s after that.
const std::vector<Nanos> kTrayTravel = {0,
                                        1 * kMillisecond,
                                        250 * kMillisecond,
                                        500 * kMillisecond,
                                        900 * kMillisecond,
                                        999 * kMillisecond,
                                        999'900'000,
                                        1000 * kMillisecond,
                                        1'000'100'000,
                                        1001 * kMillisecond};
const std::vector<Nanos> kLoad = {1100 * kMillisecond, 1800 * kMillisecond, 2499 * kMillisecond,
                                  2500 * kMillisecond, 2501 * kMillisecond, 2900 * kMillisecond,
                                  3299 * kMillisecond, 3300 * kMillisecond, 3301 * kMillisecond,
                                  5000 * kMillisecond};

INSTANTIATE_TEST_SUITE_P(Delays, MediumSwap,
                         ::testing::Values(Param{"LoadingDriveTray", true, kTrayTravel},
                                           Param{"LoadingDriveLoad", true, kLoad},
                                           Param{"WaitingDriveTray", false, kTrayTravel},
                                           Param{"WaitingDriveAfter", false, kLoad}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kova::test
