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
        if (slot > kSlotMask)
            throw std::length_error("too many clock events pending");
        slots_.emplace_back();
    }
    const EventId id = next_id(slot);
    slots_[slot].id = id;
    slots_[slot].action = std::move(action);
    push(when, id);
    return id;
}

void Clock::push(Nanos when, EventId id) {
    heap_.push_back({when, id});
    std::push_heap(heap_.begin(), heap_.end());
    ++live_;
    if (when < next_due_)
        next_due_ = when;
}

Clock::Timer Clock::add_timer(Action action) {
    const std::size_t slot = slots_.size();
    if (slot > kSlotMask)
        throw std::length_error("too many clock events pending");
    timers_.push_back(std::move(action));
    slots_.push_back({0, nullptr, static_cast<std::uint32_t>(timers_.size() - 1)});
    return static_cast<Timer>(slot);
}

void Clock::arm(Timer timer, Nanos when) {
    if (when < now_)
        when = now_;
    if (slots_[timer].id) {  // moved: its old entry is given away at the top of the heap
        slots_[timer].id = 0;
        --live_;
    }
    const EventId id = next_id(timer);
    slots_[timer].id = id;
    push(when, id);
}

void Clock::free_slot(std::size_t slot) {
    slots_[slot].id = 0;
    --live_;
    if (slots_[slot].timer != kNoTimer)
        return;
    slots_[slot].action = nullptr;
    free_slots_.push_back(static_cast<std::uint32_t>(slot));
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
}

void Clock::run_due(Nanos when) {
    for (;;) {
        settle_top();
        if (heap_.empty() || heap_.front().when > when)
            break;
        const Entry e = heap_.front();
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.pop_back();
        now_ = e.when;
        const std::size_t slot = e.id & kSlotMask;
        if (const std::uint32_t timer = slots_[slot].timer; timer != kNoTimer) {
            free_slot(slot);
            timers_[timer]();  // in place; it may arm itself again
            continue;
        }
        Action action = std::move(slots_[slot].action);
        free_slot(slot);
        action();  // may schedule or cancel further events
    }
    if (when > now_)
        now_ = when;
}

bool Clock::run_next() {
    settle_top();
    if (heap_.empty())
        return false;
    advance_to(heap_.front().when);
    return true;
}

std::optional<Nanos> Clock::next_event_time() const {
    settle_top();
    if (heap_.empty())
        return std::nullopt;
    return heap_.front().when;
}

}  // namespace kova::platform
