// Virtual time and the event queue of the simulated machine. Nothing here reads the wall
// clock: time moves only when the machine advances it (port cycles, stalls, idling to the
// next event). Events due at the same instant run in the order they were scheduled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kova::platform {

using Nanos = std::uint64_t;

constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;

// What a clock event runs: any copyable callable taking nothing. A closure of up to
// kInlineBytes (all the drive and the port driver schedule) is held in place, a larger one on
// the heap. std::function allocated for every closure over 16 bytes, and the drive schedules a
// few events for every block it reads. A copy is a whole copy, as a checkpoint of the clock
// needs.
class Action {
  public:
    static constexpr std::size_t kInlineBytes = 80;

    Action() = default;
    Action(std::nullptr_t) {}
    template <class F, class Fn = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<Fn, Action> &&
                                       !std::is_same_v<Fn, std::nullptr_t> &&
                                       std::is_invocable_r_v<void, Fn&>>>
    Action(F&& f) {
        if constexpr (kFitsInline<Fn>) {
            ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
            ops_ = &kInlineOps<Fn>;
        } else {
            ::new (static_cast<void*>(storage_)) Fn*(new Fn(std::forward<F>(f)));
            ops_ = &kHeapOps<Fn>;
        }
    }
    Action(const Action& other) {
        if (other.ops_) {
            other.ops_->copy(storage_, other.storage_);  // may throw: then this stays empty
            ops_ = other.ops_;
        }
    }
    Action(Action&& other) noexcept { *this = std::move(other); }
    Action& operator=(const Action& other) {
        if (this != &other)
            *this = Action(other);
        return *this;
    }
    Action& operator=(Action&& other) noexcept {
        if (this != &other) {
            reset();
            if (other.ops_) {
                other.ops_->move(storage_, other.storage_);
                ops_ = other.ops_;
                other.ops_ = nullptr;
            }
        }
        return *this;
    }
    Action& operator=(std::nullptr_t) {
        reset();
        return *this;
    }
    ~Action() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() {
        if (!ops_)
            throw std::bad_function_call();
        ops_->call(storage_);
    }

  private:
    struct Ops {
        void (*call)(void* self);
        void (*copy)(void* to, const void* from);
        void (*move)(void* to, void* from) noexcept;  // leaves `from` destroyed
        void (*destroy)(void* self) noexcept;
    };
    template <class Fn>
    static constexpr bool kFitsInline =
        sizeof(Fn) <= kInlineBytes &&
        alignof(Fn) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<Fn>;
    template <class Fn>
    static Fn& inline_fn(void* p) {
        return *std::launder(static_cast<Fn*>(p));
    }
    template <class Fn>
    static Fn*& heap_fn(void* p) {
        return *std::launder(static_cast<Fn**>(p));
    }
    template <class Fn>
    static constexpr Ops kInlineOps = {
        [](void* self) { inline_fn<Fn>(self)(); },
        [](void* to, const void* from) { ::new (to) Fn(inline_fn<Fn>(const_cast<void*>(from))); },
        [](void* to, void* from) noexcept {
            ::new (to) Fn(std::move(inline_fn<Fn>(from)));
            inline_fn<Fn>(from).~Fn();
        },
        [](void* self) noexcept { inline_fn<Fn>(self).~Fn(); },
    };
    template <class Fn>
    static constexpr Ops kHeapOps = {
        [](void* self) { (*heap_fn<Fn>(self))(); },
        [](void* to, const void* from) {
            ::new (to) Fn*(new Fn(*heap_fn<Fn>(const_cast<void*>(from))));
        },
        [](void* to, void* from) noexcept { ::new (to) Fn*(heap_fn<Fn>(from)); },
        [](void* self) noexcept { delete heap_fn<Fn>(self); },
    };
    void reset() {
        if (ops_) {
            ops_->destroy(storage_);
            ops_ = nullptr;
        }
    }

    alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
    const Ops* ops_ = nullptr;
};

class Clock {
  public:
    using EventId = std::uint64_t;  // never 0
    using Action = platform::Action;

    Nanos now() const { return now_; }

    // Schedules `action` at absolute time `when` (never earlier than now).
    EventId schedule_at(Nanos when, Action action);
    EventId schedule_in(Nanos delay, Action action) {
        return schedule_at(now_ + delay, std::move(action));
    }
    // Cancelling an event that already ran or was cancelled does nothing.
    void cancel(EventId id);

    // A fixed event slot, for a source that schedules the same action again and again (the
    // drive's next block, its audio frames, its inactivity timer): its action is given once,
    // and arming it builds, moves and frees nothing. Arming is scheduling (it orders among the
    // events as schedule_at does); arming an armed timer moves it, as cancel and schedule
    // would. The action runs in place and may arm its own timer again. Slots are never freed:
    // a source that goes disarms its timer for good.
    using Timer = std::uint32_t;
    Timer add_timer(Action action);
    void arm(Timer timer, Nanos when) {
        TimerSlot& t = timers_[timer];
        live_ += t.key == 0;
        t.when = when < now_ ? now_ : when;
        t.key = next_sequence_++ << kSlotBits;
        if (t.when < next_due_)
            next_due_ = t.when;
        // The newest arming comes last among equal times.
        if (first_.slot == &t)
            first_.stale = true;
        else if (!first_.stale && (!first_.slot || t.when < first_.slot->when))
            first_.slot = &t;
    }
    void arm_in(Timer timer, Nanos delay) { arm(timer, now_ + delay); }
    void disarm(Timer timer) {
        TimerSlot& t = timers_[timer];
        live_ -= t.key != 0;
        t.key = 0;  // next_due_ stays a bound: the next look corrects it
        if (first_.slot == &t)
            first_.stale = true;
    }
    bool armed(Timer timer) const { return timers_[timer].key != 0; }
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
    // Moves time forward by `delta` if no event falls due on the way; false (and nothing
    // done) otherwise.
    bool advance_quietly(Nanos delta) {
        const Nanos when = now_ + delta;
        if (when >= next_due_)
            return false;
        now_ = when;
        return true;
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
    // A timer is kept beside the heap, not in it: arming writes its time and its place in the
    // order (a sequence number above empty slot bits, so it compares with the heap's ids).
    struct TimerSlot {
        Nanos when = 0;
        EventId key = 0;  // 0: disarmed
        Action action;
    };
    // The armed timer due first, or null.
    const TimerSlot* first_timer() const;
    bool live(const Entry& e) const { return slots_[e.id & kSlotMask].id == e.id; }
    // Drops cancelled entries from the top and sets next_due_ from what is left and the
    // timers.
    void settle_top() const;
    void free_slot(std::size_t slot);
    void run_due(Nanos when);

    Nanos now_ = 0;
    EventId next_sequence_ = 1;
    std::vector<Slot> slots_;
    // Where the timers stay while their actions run (a deque keeps them in place as timers
    // are added).
    std::deque<TimerSlot> timers_;
    // What first_timer() found, unless stale. It points into this clock's own timers, so a
    // copy of the clock starts stale.
    struct FirstTimer {
        const TimerSlot* slot = nullptr;
        bool stale = true;
        FirstTimer() = default;
        FirstTimer(const FirstTimer&) {}
        FirstTimer& operator=(const FirstTimer&) {
            slot = nullptr;
            stale = true;
            return *this;
        }
    };
    mutable FirstTimer first_;
    std::vector<std::uint32_t> free_slots_;
    mutable std::vector<Entry> heap_;
    mutable Nanos next_due_ = kNever;  // no later than the first live event
    std::size_t live_ = 0;
};

}  // namespace kova::platform
