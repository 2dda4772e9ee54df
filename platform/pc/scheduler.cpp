#include "pc/scheduler.h"

#include <algorithm>

namespace oxal::pc {

Scheduler::EventId Scheduler::at(Nanoseconds t, EventTarget* target, uint32_t kind, uint64_t arg) {
    EventId id = nextId_++;
    events_.push_back(Event{std::max(t, now_), id, target, arg, kind});
    if (events_.size() == 1 || Later(events_[next_], events_.back())) {
        next_ = events_.size() - 1;
        nextTime_ = events_.back().time;
    }
    return id;
}

void Scheduler::findNext() {
    if (events_.empty()) {
        nextTime_ = UINT64_MAX;
        return;
    }
    size_t best = 0;
    for (size_t i = 1; i < events_.size(); ++i)
        if (Later(events_[best], events_[i])) best = i;
    next_ = best;
    nextTime_ = events_[best].time;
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
    cancelled_.push_back(id);
}

Scheduler::Event Scheduler::pop() {
    Event e = events_[next_];
    events_[next_] = events_.back();
    events_.pop_back();
    findNext();
    return e;
}

bool Scheduler::popCancelled() {
    if (cancelled_.empty() || events_.empty()) return false;
    auto it = std::find(cancelled_.begin(), cancelled_.end(), events_[next_].id);
    if (it == cancelled_.end()) return false;
    cancelled_.erase(it);
    Event e = pop();
    if (e.target == this) {
        closures_[e.arg] = nullptr;
        freeClosures_.push_back(static_cast<uint32_t>(e.arg));
    }
    return true;
}

bool Scheduler::runNext() {
    while (popCancelled()) {
    }
    if (events_.empty()) return false;
    Event e = pop();
    if (e.time > now_) now_ = e.time;
    ++eventsRun_;
    e.target->fire(e.kind, e.arg);
    return true;
}

void Scheduler::runUntil(Nanoseconds target) {
    for (;;) {
        while (popCancelled()) {
        }
        if (nextTime_ > target) break;
        runNext();
    }
    if (target > now_) now_ = target;
}

}  // namespace oxal::pc
