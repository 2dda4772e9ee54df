#include "pc/scheduler.h"

#include <cstddef>

namespace oxal::pc {

void Scheduler::insert(const Event& e) {
    // Before every event that runs after it: those at a later time. It runs after all others,
    // scheduled before it, at its own time or earlier.
    size_t i = 0;
    while (i < events_.size() && events_[i].time > e.time) ++i;
    events_.insert(events_.begin() + static_cast<ptrdiff_t>(i), e);
}

Scheduler::EventId Scheduler::at(Nanoseconds t, std::function<void()> fn) {
    uint32_t slot;
    if (freeClosures_.empty()) {
        slot = static_cast<uint32_t>(closures_.size());
        closures_.push_back(std::move(fn));
    } else {
        slot = freeClosures_.back();
        freeClosures_.pop_back();
        closures_[slot] = std::move(fn);
    }
    return at(t, this, 0, slot);
}

void Scheduler::fire(uint32_t, uint64_t slot) {
    std::function<void()> fn = std::move(closures_[slot]);
    closures_[slot] = nullptr;
    freeClosures_.push_back(static_cast<uint32_t>(slot));
    fn();
}

void Scheduler::cancel(EventId id) {
    for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].id != id) continue;
        Event e = events_[i];
        events_.erase(events_.begin() + static_cast<ptrdiff_t>(i));
        nextTime_ = events_.empty() ? UINT64_MAX : events_.back().time;
        if (e.target == this) {
            closures_[e.arg] = nullptr;
            freeClosures_.push_back(static_cast<uint32_t>(e.arg));
        }
        return;
    }
}

void Scheduler::runUntil(Nanoseconds target) {
    while (nextTime_ <= target) runNext();
    if (target > now_) now_ = target;
}

}  // namespace oxal::pc
