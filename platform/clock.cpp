/*
 * Orders and runs the pending events of virtual time. One-shot events sit in a binary heap whose
 * entries name a slot holding the action, while timers stay in their own list, which is scanned
 * for the earliest; run_due merges the two by due time, then by scheduling order. next_due_ is the
 * shortcut they share: it may be too early but not too late, so code that needs the exact time
 * calls settle_top first.
 */
#include "clock.h"

#include <algorithm>
#include <stdexcept>

namespace kova::platform {

Clock::EventId Clock::schedule_at(Nanos when, Action action) {
    if (when < now_)
        when = now_;
    std::size_t slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        slot = slots_.size();
        // The slot number must fit the low 24 bits of an id, or it would spill into the sequence
        // number.
        if (slot > kSlotMask)
            throw std::length_error("too many clock events pending");
        slots_.emplace_back();
    }
    // Sequence 5 in slot 3 gives (5 << 24) | 3 = 83886083. The next event to use slot 3 gets a
    // higher sequence, so old ids and heap entries no longer match it.
    const EventId id = (next_sequence_++ << kSlotBits) | slot;
    slots_[slot].id = id;
    slots_[slot].action = std::move(action);
    heap_.push_back({when, id});
    std::push_heap(heap_.begin(), heap_.end());
    ++live_;
    if (when < next_due_)
        next_due_ = when;
    return id;
}

Clock::Timer Clock::add_timer(Action action) {
    timers_.push_back({0, 0, std::move(action)});
    first_.stale = true;
    return static_cast<Timer>(timers_.size() - 1);
}

// Disarmed timers (key 0) are skipped. The scan is repeated only after the cached answer went
// stale.
const Clock::TimerSlot* Clock::first_timer() const {
    if (!first_.stale)
        return first_.slot;
    const TimerSlot* first = nullptr;
    for (const TimerSlot& t : timers_)
        if (t.key &&
            (!first || t.when < first->when || (t.when == first->when && t.key < first->key)))
            first = &t;
    first_.slot = first;
    first_.stale = false;
    return first;
}

void Clock::free_slot(std::size_t slot) {
    slots_[slot].id = 0;
    slots_[slot].action = nullptr;
    free_slots_.push_back(static_cast<std::uint32_t>(slot));
    --live_;
}

void Clock::cancel(EventId id) {
    if (!pending(id))
        return;
    free_slot(id & kSlotMask);
    // Far too many cancelled entries (events cancelled long before their time): rebuild.
    if (heap_.size() > 64 && heap_.size() > 4 * live_) {
        std::erase_if(heap_, [this](const Entry& e) { return !live(e); });
        std::make_heap(heap_.begin(), heap_.end());
    }
}

void Clock::settle_top() const {
    while (!heap_.empty() && !live(heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.pop_back();
    }
    next_due_ = heap_.empty() ? kNever : heap_.front().when;
    if (const TimerSlot* t = first_timer(); t && t->when < next_due_)
        next_due_ = t->when;
}

void Clock::run_due(Nanos when) {
    for (;;) {
        settle_top();
        TimerSlot* t = const_cast<TimerSlot*>(first_timer());
        const bool heap_first =
            !heap_.empty() && (!t || heap_.front().when < t->when ||
                               (heap_.front().when == t->when && heap_.front().id < t->key));
        if (heap_first) {
            const Entry e = heap_.front();
            if (e.when > when)
                break;
            std::pop_heap(heap_.begin(), heap_.end());
            heap_.pop_back();
            now_ = e.when;
            // Moved out and its slot freed before the call: the action may schedule an event that
            // takes this very slot or makes slots_ reallocate.
            Action action = std::move(slots_[e.id & kSlotMask].action);
            free_slot(e.id & kSlotMask);
            action();  // may schedule or cancel further events
        } else {
            if (!t || t->when > when)
                break;
            now_ = t->when;
            // Disarmed before the call, not after, or an arming done by the action itself would be
            // lost.
            t->key = 0;
            --live_;
            first_.stale = true;
            t->action();  // in place: it may arm itself again
        }
    }
    if (when > now_)
        now_ = when;
}

bool Clock::run_next() {
    settle_top();
    if (next_due_ == kNever)
        return false;
    advance_to(next_due_);
    return true;
}

std::optional<Nanos> Clock::next_event_time() const {
    settle_top();
    if (next_due_ == kNever)
        return std::nullopt;
    return next_due_;
}

}  // namespace kova::platform
