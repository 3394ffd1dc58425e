// Real-time pacing and the event-loop hook, against a fake wall clock: virtual time follows
// the wall scaled by the factor, never runs ahead of it, and the machine says how long the
// loop may wait; unpaced, virtual time moves only while requests wait.
#include "platform/pacing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "devices/demo_disc.h"
#include "platform/machine.h"
#include "tests/support/kova_system.h"

namespace kova::platform {
namespace {

class FakeWall : public WallClock {
  public:
    Nanos now() override { return t; }
    Nanos t = 1'000'000'000;  // any origin
};

TEST(Pacing, MapsWallToVirtualTimeByTheFactor) {
    struct Case {
        double factor;
        Nanos wall_elapsed, virtual_limit;
    };
    const Case cases[] = {
        {1.0, 0, 5 * kSecond},
        {1.0, 250 * kMillisecond, 5 * kSecond + 250 * kMillisecond},
        {2.0, 250 * kMillisecond, 5 * kSecond + 500 * kMillisecond},
        {0.5, 1 * kSecond, 5 * kSecond + 500 * kMillisecond},
    };
    for (const Case& c : cases) {
        FakeWall wall;
        Pacing p(wall, c.factor, 5 * kSecond);
        wall.t += c.wall_elapsed;
        EXPECT_EQ(p.virtual_limit(), c.virtual_limit) << c.factor;
        // The wall time until a virtual instant, scaled back; nothing is due in the past.
        EXPECT_EQ(p.wall_until(c.virtual_limit + 100 * kMillisecond),
                  Nanos(100 * kMillisecond / c.factor))
            << c.factor;
        EXPECT_EQ(p.wall_until(c.virtual_limit), 0u);
        EXPECT_EQ(p.wall_until(0), 0u);
    }
}

TEST(Pacing, RefusesAFactorThatIsNotAPositiveNumber) {
    FakeWall wall;
    for (double f : {0.0, -1.0, 1.0 / 0.0, std::nan("")})
        EXPECT_THROW(Pacing(wall, f, 0), std::invalid_argument) << f;
}

// Device events run when the wall clock reaches them, each at its own virtual time, and the
// loop is told how long to wait for the next one.
TEST(MachinePacing, RunsEventsAsTheWallClockReachesThem) {
    FakeWall wall;
    Machine m;
    std::vector<Nanos> ran;
    const Nanos start = m.clock().now();
    for (Nanos at : {100 * kMillisecond, 300 * kMillisecond, 1300 * kMillisecond})
        m.clock().schedule_at(start + at, [&] { ran.push_back(m.clock().now() - start); });
    m.set_pacing(wall, 1.0);

    EXPECT_EQ(m.run_due(kSecond), std::optional<Nanos>(100 * kMillisecond));
    EXPECT_TRUE(ran.empty());
    wall.t += 99 * kMillisecond;
    EXPECT_EQ(m.run_due(kSecond), std::optional<Nanos>(1 * kMillisecond));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(m.clock().now() - start, 99 * kMillisecond);  // held to the wall, not beyond

    wall.t += 251 * kMillisecond;  // past the first two
    EXPECT_EQ(m.run_due(kSecond), std::optional<Nanos>(950 * kMillisecond));
    EXPECT_EQ(ran, (std::vector<Nanos>{100 * kMillisecond, 300 * kMillisecond}));
    EXPECT_EQ(m.clock().now() - start, 350 * kMillisecond);

    wall.t += 5 * kSecond;
    std::optional<Nanos> wait;
    for (int calls = 0; (wait = m.run_due(kSecond)) == std::optional<Nanos>(0); ++calls)
        ASSERT_LT(calls, 100) << "run_due keeps asking to be called again";
    EXPECT_EQ(wait, std::nullopt);  // nothing left to wait for
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_EQ(m.clock().now() - start, 5350 * kMillisecond);
}

// A host that fell behind catches up in slices, told to call again at once; twice as fast a
// factor gets through the same virtual time in half the wall time.
TEST(MachinePacing, CatchesUpInSlicesAndScales) {
    FakeWall wall;
    Machine m;
    const Nanos start = m.clock().now();
    m.set_pacing(wall, 2.0);
    m.clock().schedule_at(start + 10 * kSecond, [] {});
    wall.t += 2 * kSecond;  // 4 s of virtual time due
    int calls = 0;
    std::optional<Nanos> wait;
    while ((wait = m.run_due(kSecond)) == std::optional<Nanos>(0))
        ASSERT_LT(++calls, 100) << "run_due keeps asking to be called again";
    EXPECT_EQ(calls, 3);  // 1 s slices: three behind, the fourth reaches the wall
    EXPECT_EQ(m.clock().now() - start, 4 * kSecond);
    EXPECT_EQ(wait, std::optional<Nanos>(3 * kSecond));  // 6 s virtual at twice the wall
    m.clear_pacing();
    EXPECT_EQ(m.pacing(), nullptr);
}

// Unpaced: requests run to completion as fast as events allow, then time stands still even
// with device events ahead (the drive's own timers), until the next request.
// A read waits on the drive's sector timing, events further apart than these slices: each
// slice's time passes, and the loop ends when the read is done.
TEST(MachinePacing, UnpacedRunsOnlyWhileRequestsWait) {
    rig::Rig r(test::one_drive(devices::make_demo_disc()));
    Machine& m = r.machine();
    ASSERT_TRUE(test::ready(r));
    RequestId id = m.submit(r.request(cdb::read10(20, 16), 16 * 2048, 0));
    unsigned calls = 0;
    while (m.run_due(10 * kMicrosecond) == std::optional<Nanos>(0) && calls < 1'000'000)
        ++calls;
    EXPECT_LT(calls, 1'000'000u);
    ASSERT_FALSE(m.outstanding(id));
    EXPECT_TRUE(m.result(id).ok());
    const Nanos done = m.clock().now();
    EXPECT_EQ(m.run_due(), std::nullopt);
    EXPECT_EQ(m.clock().now(), done);
    EXPECT_NO_FAULTS(r);
}

}  // namespace
}  // namespace kova::platform
