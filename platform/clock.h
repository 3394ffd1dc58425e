// Virtual time and the event queue of the simulated machine. Nothing here reads the wall
// clock: time moves only when the machine advances it (port cycles, stalls, idling to the
// next event). Events due at the same instant run in the order they were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace kova::platform {

using Nanos = std::uint64_t;

constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;

class Clock {
  public:
    using EventId = std::uint64_t;
    using Action = std::function<void()>;

    Nanos now() const { return now_; }

    // Schedules `action` at absolute time `when` (never earlier than now).
    EventId schedule_at(Nanos when, Action action);
    EventId schedule_in(Nanos delay, Action action) {
        return schedule_at(now_ + delay, std::move(action));
    }
    // Cancelling an event that already ran or was cancelled does nothing.
    void cancel(EventId id);
    bool pending(EventId id) const;

    // Moves time forward by `delta`, running every event that falls due on the way, each at
    // its own time.
    void advance(Nanos delta) { advance_to(now_ + delta); }
    void advance_to(Nanos when) {
        if (when < next_due_) {  // nothing falls due: every port access takes this path
            if (when > now_)
                now_ = when;
            return;
        }
        run_due(when);
    }

    // Jumps to the next event and runs it (and any others due at that instant).
    // Returns false when the queue is empty.
    bool run_next();
    std::optional<Nanos> next_event_time() const;
    std::size_t event_count() const { return by_id_.size(); }

  private:
    using Key = std::pair<Nanos, EventId>;
    void run_due(Nanos when);
    void update_next_due() { next_due_ = queue_.empty() ? kNever : queue_.begin()->first.first; }
    static constexpr Nanos kNever = ~Nanos{0};
    Nanos now_ = 0;
    Nanos next_due_ = kNever;  // time of the first event queued
    EventId next_id_ = 1;
    std::map<Key, Action> queue_;
    std::map<EventId, Nanos> by_id_;
};

}  // namespace kova::platform
