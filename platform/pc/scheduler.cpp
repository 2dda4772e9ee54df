#include "pc/scheduler.h"

#include <algorithm>

namespace oxal::pc {

Scheduler::EventId Scheduler::at(Nanoseconds t, std::function<void()> fn) {
    EventId id = nextId_++;
    queue_.push(Event{std::max(t, now_), id, std::move(fn)});
    return id;
}

void Scheduler::cancel(EventId id) {
    cancelled_.push_back(id);
}

bool Scheduler::popCancelled() {
    if (cancelled_.empty() || queue_.empty()) return false;
    auto it = std::find(cancelled_.begin(), cancelled_.end(), queue_.top().id);
    if (it == cancelled_.end()) return false;
    cancelled_.erase(it);
    queue_.pop();
    return true;
}

bool Scheduler::runNext() {
    while (popCancelled()) {
    }
    if (queue_.empty()) return false;
    Event e = queue_.top();
    queue_.pop();
    if (e.time > now_) now_ = e.time;
    e.fn();
    return true;
}

void Scheduler::runUntil(Nanoseconds target) {
    for (;;) {
        while (popCancelled()) {
        }
        if (queue_.empty() || queue_.top().time > target) break;
        runNext();
    }
    if (target > now_) now_ = target;
}

}  // namespace oxal::pc
