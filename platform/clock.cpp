#include "clock.h"

namespace kova::platform {

Clock::EventId Clock::schedule_at(Nanos when, Action action) {
    if (when < now_)
        when = now_;
    EventId id = next_id_++;
    queue_.emplace(Key{when, id}, std::move(action));
    by_id_.emplace(id, when);
    if (when < next_due_)
        next_due_ = when;
    return id;
}

void Clock::cancel(EventId id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end())
        return;
    queue_.erase(Key{it->second, id});
    by_id_.erase(it);
    update_next_due();
}

bool Clock::pending(EventId id) const {
    return by_id_.count(id) != 0;
}

void Clock::run_due(Nanos when) {
    while (!queue_.empty() && queue_.begin()->first.first <= when) {
        auto it = queue_.begin();
        now_ = it->first.first;
        Action action = std::move(it->second);
        by_id_.erase(it->first.second);
        queue_.erase(it);
        update_next_due();
        action();  // may schedule or cancel further events
    }
    if (when > now_)
        now_ = when;
}

bool Clock::run_next() {
    if (queue_.empty())
        return false;
    advance_to(queue_.begin()->first.first);
    return true;
}

std::optional<Nanos> Clock::next_event_time() const {
    if (queue_.empty())
        return std::nullopt;
    return queue_.begin()->first.first;
}

}  // namespace kova::platform
