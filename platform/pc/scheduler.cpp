#include "pc/scheduler.h"

#include <cstddef>

namespace oxal::pc {

void Scheduler::insert(const Event& e) {
    // Before every event that runs after it (those at a later time), after all the others
    // (scheduled before it, at its own time or earlier): those move up one.
    size_t i = events_.size();
    events_.emplace_back();
    Event* events = events_.data();
    for (; i > 0 && events[i - 1].time <= e.time; --i) events[i] = events[i - 1];
    events[i] = e;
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
