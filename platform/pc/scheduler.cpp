#include "pc/scheduler.h"

#include <cstddef>
#include <stdexcept>

namespace oxal::pc {

Scheduler::EventId Scheduler::insert(Nanoseconds time, EventTarget* target, uint32_t kind,
                                     uint64_t arg) {
    if (count_ == capacity_) return growAndInsert(time, target, kind, arg);
    Event e{time, nextId_++, target, arg, kind};
    // Before every event that runs after it (those at a later time), after all the others
    // (scheduled before it, at its own time or earlier): those move up one. The entry at the
    // end of time stops the walk but for an event at that time itself.
    Event* events = events_.get();
    size_t i = count_++;
    for (; i > 1 && events[i - 1].time <= e.time; --i) events[i] = events[i - 1];
    events[i] = e;
    if (i == count_ - 1) {
        queueTime_ = e.time;
        if (e.time < nextTime_) {
            nextTime_ = e.time;
            next_ = nullptr;
        }
    }
    return e.id;
}

// Apart, so that an insertion with room needs no frame.
Scheduler::EventId Scheduler::growAndInsert(Nanoseconds time, EventTarget* target, uint32_t kind,
                                            uint64_t arg) {
    std::unique_ptr<Event[]> more(new Event[capacity_ * 2]);
    for (size_t i = 0; i < count_; ++i) more[i] = events_[i];
    events_ = std::move(more);
    capacity_ *= 2;
    return insert(time, target, kind, arg);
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

Scheduler::Slot Scheduler::reserve(EventTarget* target, uint32_t kind, uint64_t arg) {
    if (slotCount_ == kSlots) throw std::length_error("scheduler: no event slot left");
    SlotEvent& e = slots_[slotCount_];
    e = SlotEvent{{UINT64_MAX, 0, target, arg, kind}, uint64_t{1} << slotCount_};
    ++slotCount_;
    return &e;
}

void Scheduler::cancel(EventId id) {
    for (uint64_t armed = armed_; armed; armed &= armed - 1) {
        unsigned k = static_cast<unsigned>(std::countr_zero(armed));
        if (slots_[k].id != id) continue;
        armed_ &= ~(uint64_t{1} << k);
        findNext();
        return;
    }
    for (size_t i = 1; i < count_; ++i) {
        if (events_[i].id != id) continue;
        Event e = events_[i];
        for (size_t j = i + 1; j < count_; ++j) events_[j - 1] = events_[j];
        --count_;
        queueTime_ = events_[count_ - 1].time;
        findNext();
        if (e.target == this) {
            closures_[e.arg] = nullptr;
            freeClosures_.push_back(static_cast<uint32_t>(e.arg));
        }
        return;
    }
}

// Of the armed slots' events, the earliest: at equal times the one scheduled first.
void Scheduler::findSlotNext() {
    Nanoseconds time = UINT64_MAX;
    SlotEvent* next = nullptr;
    for (uint64_t armed = armed_; armed; armed &= armed - 1) {
        SlotEvent& e = slots_[std::countr_zero(armed)];
        if (next && (e.time > time || (e.time == time && e.id > next->id))) continue;
        time = e.time;
        next = &e;
    }
    slotTime_ = time;
    slotNext_ = next;
}

// Called with an event due by the target.
void Scheduler::runUntil(Nanoseconds target) {
    // The entry at the end of time never runs, even where the target is the end of time.
    if (target == UINT64_MAX) [[unlikely]] {
        if (nextTime_ < UINT64_MAX) runUntil(UINT64_MAX - 1);
        now_ = target;
        return;
    }
    do runEarliest();
    while (nextTime_ <= target);
    if (target > now_) now_ = target;
}

}  // namespace oxal::pc
