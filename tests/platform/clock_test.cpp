// The event queue against a plain reference: random schedules, cancels (also of events long
// before their time, and from inside running events) and advances must run exactly the events
// due, each at its own time, ties in the order scheduled.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kova::platform {
namespace {

struct Ran {
    int tag;
    Nanos at;
    friend bool operator==(const Ran&, const Ran&) = default;
};

// The reference: every event kept in a list, the earliest (then the first scheduled) run next.
struct Reference {
    struct Event {
        Nanos when;
        int tag;
        bool live = true;
    };
    std::vector<Event> events;
    Nanos now = 0;
    std::vector<Ran> ran;
    void advance_to(Nanos when) {
        for (;;) {
            Event* next = nullptr;
            for (Event& e : events)
                if (e.live && e.when <= when && (!next || e.when < next->when))
                    next = &e;
            if (!next)
                break;
            next->live = false;
            now = next->when;
            ran.push_back({next->tag, now});
        }
        now = std::max(now, when);
    }
};

TEST(Clock, RunsWhatFallsDueInOrderAgainstAReference) {
    std::mt19937 rng(7);
    Clock clock;
    Reference ref;
    std::vector<Ran> ran;
    std::vector<Clock::EventId> ids;
    // Fixed slots among them: arming one is scheduling it (and drops its earlier arming).
    std::array<Clock::Timer, 3> timers{};
    std::array<std::size_t, 3> armed_as{};  // the reference event of each timer's arming
    for (int t = 0; t < 3; ++t) {
        timers[t] = clock.add_timer([&ran, &clock, t] { ran.push_back({-1 - t, clock.now()}); });
        armed_as[t] = ref.events.size();
        ref.events.push_back({0, -1 - t, false});
        ids.push_back(0);
    }
    for (int step = 0; step < 20000; ++step) {
        const unsigned what = rng() % 12;
        if (what >= 10) {
            const int t = static_cast<int>(rng() % 3);
            ASSERT_EQ(clock.armed(timers[t]), ref.events[armed_as[t]].live);
            ref.events[armed_as[t]].live = false;
            if (what == 10) {
                clock.disarm(timers[t]);
                continue;
            }
            const Nanos delay = rng() % 50;
            clock.arm_in(timers[t], delay);
            armed_as[t] = ref.events.size();
            ref.events.push_back({clock.now() + delay, -1 - t});
            ids.push_back(0);
        } else if (what < 5) {
            // Near events mostly, some far ones (cancelled long before their time).
            const Nanos delay = rng() % 8 == 0 ? 1'000'000 + rng() % 1'000'000 : rng() % 50;
            const int tag = static_cast<int>(ref.events.size());
            ref.events.push_back({clock.now() + delay, tag});
            ids.push_back(clock.schedule_in(delay, [&ran, &clock, tag] {
                ran.push_back({tag, clock.now()});
            }));
        } else if (what < 8 && !ids.empty()) {
            const std::size_t k = rng() % ids.size();
            if (ref.events[k].tag < 0)
                continue;  // a timer's
            EXPECT_EQ(clock.pending(ids[k]), ref.events[k].live) << "event " << k;
            clock.cancel(ids[k]);
            ref.events[k].live = false;
        } else {
            const Nanos to = clock.now() + rng() % 40;
            clock.advance_to(to);
            ref.advance_to(to);
        }
        std::size_t live = 0;
        for (const auto& e : ref.events)
            live += e.live;
        ASSERT_EQ(clock.event_count(), live);
    }
    clock.advance(3'000'000);
    ref.advance_to(ref.now + 3'000'000);
    EXPECT_EQ(ran, ref.ran);
    EXPECT_EQ(clock.event_count(), 0u);
    EXPECT_FALSE(clock.next_event_time());
}

TEST(Clock, EventsScheduledOrCancelledByARunningEvent) {
    Clock clock;
    std::vector<int> order;
    Clock::EventId victim = 0;
    clock.schedule_at(10, [&] {
        order.push_back(1);
        clock.cancel(victim);
        clock.schedule_in(0, [&] { order.push_back(3); });  // same instant, after the others
    });
    clock.schedule_at(10, [&] { order.push_back(2); });
    victim = clock.schedule_at(10, [&] { order.push_back(99); });
    EXPECT_EQ(clock.next_event_time(), 10u);
    EXPECT_TRUE(clock.run_next());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(clock.now(), 10u);
    EXPECT_FALSE(clock.pending(victim));
    EXPECT_FALSE(clock.run_next());
}

// A timer's action runs in place, also while it arms itself again and while the events it
// schedules make the clock grow; a copy of the clock (a checkpoint) holds its timers armed as
// they were.
TEST(Clock, ATimerArmsItselfAndIsCopiedWithTheClock) {
    Clock clock;
    std::vector<Nanos> ticks;
    Clock::Timer tick = 0;
    tick = clock.add_timer([&] {
        ticks.push_back(clock.now());
        for (int i = 0; i < 20; ++i)
            clock.schedule_in(1, [] {});
        if (clock.now() < 50)
            clock.arm_in(tick, 10);
    });
    clock.arm(tick, 10);
    clock.advance_to(25);
    const Clock saved = clock;
    clock.advance_to(100);
    EXPECT_EQ(ticks, (std::vector<Nanos>{10, 20, 30, 40, 50}));
    EXPECT_FALSE(clock.armed(tick));
    clock = saved;
    EXPECT_TRUE(clock.armed(tick));
    ticks.clear();
    clock.advance_to(100);
    EXPECT_EQ(ticks, (std::vector<Nanos>{30, 40, 50}));
}

// An event's closure, small enough to be held in place or not: each copy of a clock (a
// checkpoint) runs its own copy of it, every copy is destroyed exactly once, and what a copy
// captured stays its own.
template <std::size_t Padding>
struct Counted {
    std::shared_ptr<int> alive;  // counts the closures in existence
    int* runs;
    int value;
    std::array<char, Padding> padding{};
    void operator()() { *runs += value++; }  // the copy's own state moves on
};

template <class T>
class ClockAction : public ::testing::Test {};
using ClosureSizes = ::testing::Types<Counted<1>, Counted<200>>;
struct ClosureName {
    template <class T>
    static std::string GetName(int) {
        return sizeof(T) <= Action::kInlineBytes ? "HeldInPlace" : "OnTheHeap";
    }
};
TYPED_TEST_SUITE(ClockAction, ClosureSizes, ClosureName);

TYPED_TEST(ClockAction, ACopiedClockRunsItsOwnCopyOfEachClosure) {
    auto alive = std::make_shared<int>(0);
    int runs = 0;
    {
        Clock clock;
        clock.schedule_at(5, TypeParam{alive, &runs, 1});
        const Clock saved = clock;  // as a checkpoint takes it
        EXPECT_EQ(alive.use_count(), 3);
        clock.advance_to(10);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(alive.use_count(), 2);  // the event ran and its closure is gone
        clock = saved;                    // as a restore puts it back
        clock = saved;                    // twice: the first copy is destroyed, not leaked
        EXPECT_EQ(alive.use_count(), 3);
        clock.advance_to(10);
        EXPECT_EQ(runs, 2);  // the saved copy ran with its own value, 1 again
        Action a = TypeParam{alive, &runs, 10};
        Action b = a;
        Action c = std::move(a);
        // The moved-from action is empty: what these two lines check.
        EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move)
        b();
        c();
        c();
        EXPECT_EQ(runs, 2 + 10 + 10 + 11);
        EXPECT_THROW(a(), std::bad_function_call);  // NOLINT(clang-analyzer-cplusplus.Move)
        b = nullptr;
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace kova::platform
