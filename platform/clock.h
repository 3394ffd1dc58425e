// Virtual time and the event queue of the simulated machine. Nothing here reads the wall
// clock: time moves only when the machine advances it (port cycles, stalls, idling to the
// next event). Events due at the same instant run in the order they were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kova::platform {

using Nanos = std::uint64_t;

constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;

class Clock {
  public:
    using EventId = std::uint64_t;  // never 0
    using Action = std::function<void()>;

    Nanos now() const { return now_; }

    // Schedules `action` at absolute time `when` (never earlier than now).
    EventId schedule_at(Nanos when, Action action);
    EventId schedule_in(Nanos delay, Action action) {
        return schedule_at(now_ + delay, std::move(action));
    }
    // Cancelling an event that already ran or was cancelled does nothing.
    void cancel(EventId id);
    bool pending(EventId id) const {
        const std::size_t slot = id & kSlotMask;
        return slot < slots_.size() && slots_[slot].id == id;
    }

    // Moves time forward by `delta`, running every event that falls due on the way, each at
    // its own time.
    void advance(Nanos delta) {
        const Nanos when = now_ + delta;
        if (when < next_due_) {  // nothing falls due: every port access takes this path
            now_ = when;
            return;
        }
        run_due(when);
    }
    void advance_to(Nanos when) {
        if (when < next_due_) {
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
    std::size_t event_count() const { return live_; }

  private:
    // An event id is its sequence number (the order of scheduling, which breaks ties between
    // events due at the same instant) above the slot that holds its action. The queue is a
    // binary heap of (time, id); a cancelled event's entry stays in it until it comes to the
    // top, where the slot no longer carrying its id gives it away.
    static constexpr int kSlotBits = 24;
    static constexpr EventId kSlotMask = (EventId{1} << kSlotBits) - 1;
    static constexpr Nanos kNever = ~Nanos{0};
    struct Entry {
        Nanos when;
        EventId id;
        // The heap keeps the earliest on top.
        friend bool operator<(const Entry& a, const Entry& b) {
            return a.when != b.when ? a.when > b.when : a.id > b.id;
        }
    };
    struct Slot {
        EventId id = 0;  // 0: free
        Action action;
    };
    bool live(const Entry& e) const { return slots_[e.id & kSlotMask].id == e.id; }
    // Drops cancelled entries from the top and sets next_due_ from what is left.
    void settle_top() const;
    void free_slot(std::size_t slot);
    void run_due(Nanos when);

    Nanos now_ = 0;
    EventId next_sequence_ = 1;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    mutable std::vector<Entry> heap_;
    mutable Nanos next_due_ = kNever;  // no later than the first live event
    std::size_t live_ = 0;
};

}  // namespace kova::platform
