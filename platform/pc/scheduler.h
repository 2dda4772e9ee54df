// The machine's one virtual clock, in nanoseconds, and the events that devices schedule on it.
//
// A device schedules typed events: itself as the target, a kind and an argument of its own; the
// queue holds them by value, so scheduling allocates nothing once the queue has grown to the
// machine's needs. Anything else (a test, a scenario) may schedule a closure. A PC has a handful
// of events pending at any time (a character in each UART and on each line, the timer's next
// edge). A device that never has more than one event pending (a UART's character, the line's
// character from the far end) keeps it in a slot of its own, armed and run in place; the others
// go in a plain array kept in order. The earliest of both is kept at hand.
#pragma once
#include <cstdint>
#include <bit>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace oxal::pc {

using Nanoseconds = uint64_t;
constexpr Nanoseconds kMicrosecond = 1000;
constexpr Nanoseconds kMillisecond = 1000 * kMicrosecond;
constexpr Nanoseconds kSecond = 1000 * kMillisecond;

// What a typed event runs: the target's fire with the kind and argument it was scheduled with.
class EventTarget {
public:
    virtual void fire(uint32_t kind, uint64_t arg) = 0;

protected:
    ~EventTarget() = default;
};

class Scheduler final : private EventTarget {
public:
    using EventId = uint64_t;

private:
    struct Event {
        Nanoseconds time;
        EventId id;
        EventTarget* target;
        uint64_t arg;
        uint32_t kind;
    };
    struct SlotEvent : Event {
        uint64_t bit;  // in armed_
    };

public:
    Nanoseconds now() const { return now_; }
    // Time of the earliest pending event, or UINT64_MAX when there is none.
    Nanoseconds nextEventTime() const { return nextTime_; }
    // Events run so far: a read of the machine that saw this number unchanged saw no event.
    uint64_t eventsRun() const { return eventsRun_; }

    // Schedules an event at time t (not before now). Events at equal times run in scheduling
    // order.
    EventId at(Nanoseconds t, EventTarget* target, uint32_t kind, uint64_t arg = 0) {
        Nanoseconds time = t > now_ ? t : now_;
        // The new earliest goes last, where there is room; the rest out of line.
        if (time >= nextTime_ || count_ == capacity_) return insert(time, target, kind, arg);
        EventId id = nextId_++;
        events_[count_++] = Event{time, id, target, arg, kind};
        queueTime_ = time;
        nextTime_ = time;
        next_ = nullptr;
        return id;
    }
    EventId after(Nanoseconds dt, EventTarget* target, uint32_t kind, uint64_t arg = 0) {
        return at(now_ + dt, target, kind, arg);
    }
    EventId at(Nanoseconds t, std::function<void()> fn);
    EventId after(Nanoseconds dt, std::function<void()> fn) { return at(now_ + dt, std::move(fn)); }
    // Withdraws an event that has not run yet; one that has run, or was withdrawn, is left be.
    void cancel(EventId id);

    // A slot of a device's own, for the one event it may have pending at a time: the target's
    // fire runs with `kind` and `arg`. Events in slots and the others run in one order.
    using Slot = SlotEvent*;
    Slot reserve(EventTarget* target, uint32_t kind, uint64_t arg = 0);
    // Schedules the slot's event at time t, not before now: the slot has none pending (the
    // event is out of it as it runs, so that it may arm it again).
    void arm(Slot e, Nanoseconds t) {
        e->time = t;
        e->id = nextId_++;
        armed_ |= e->bit;
        // At its own time it runs after every event already scheduled.
        if (t < slotTime_) {
            slotTime_ = t;
            slotNext_ = e;
            if (t < nextTime_) {
                nextTime_ = t;
                next_ = e;
            }
        }
    }

    // Lets dt pass, running every event that falls due, each at its own time.
    void advance(Nanoseconds dt) {
        Nanoseconds target = now_ + dt;
        if (nextTime_ > target)
            now_ = target;
        else
            runUntil(target);
    }
    // The same where no event falls due in dt; where one does, lets no time pass and answers
    // false.
    bool advanceWithoutEvents(Nanoseconds dt) {
        Nanoseconds target = now_ + dt;
        if (nextTime_ <= target) return false;
        now_ = target;
        return true;
    }
    // Moves the clock on to `target`, which is not before now and before the next event: runs
    // none (a poll's reads charged at once).
    void skipTo(Nanoseconds target) { now_ = target; }
    void advanceTo(Nanoseconds target) {
        if (nextTime_ > target) {
            if (target > now_) now_ = target;
            return;
        }
        runUntil(target);
    }
    // Runs the earliest event (moving the clock to it). Answers false when none is pending.
    bool runNext() {
        if (!next_ && count_ == 1) return false;
        runEarliest();
        return true;
    }

private:
    void fire(uint32_t kind, uint64_t arg) override;  // a closure: arg is its slot
    // The earliest event, which there is. The clock never passes a pending event, so the
    // event's time is never behind it.
    void runEarliest() {
        const Event* e = next_;
        if (e) {
            armed_ &= ~next_->bit;
            if (armed_) [[unlikely]] {
                if (!(armed_ & (armed_ - 1))) {
                    // One slot left armed (a UART's character and the line's): the earliest.
                    SlotEvent* other = &slots_[std::countr_zero(armed_)];
                    slotTime_ = other->time;
                    slotNext_ = other;
                } else {
                    findSlotNext();
                }
            } else {
                slotTime_ = UINT64_MAX;
                slotNext_ = nullptr;
            }
        } else {
            e = &events_[--count_];
            queueTime_ = events_[count_ - 1].time;
        }
        // The event just taken stays where it is until it runs.
        chooseNext();
        now_ = e->time;
        ++eventsRun_;
        e->target->fire(e->kind, e->arg);
    }
    // The earliest of the armed slots' events and the array's last entry: at equal times the
    // one scheduled first.
    void chooseNext() {
        if (slotTime_ < queueTime_ || (slotTime_ == queueTime_ && slotFirstAtTie())) {
            nextTime_ = slotTime_;
            next_ = slotNext_;
        } else {
            nextTime_ = queueTime_;
            next_ = nullptr;
        }
    }
    bool slotFirstAtTie() const { return slotNext_ && slotNext_->id < events_[count_ - 1].id; }
    void findSlotNext();  // the earliest of the armed slots'
    void findNext() {
        findSlotNext();
        chooseNext();
    }
    void runUntil(Nanoseconds target);  // with an event due by then
    EventId insert(Nanoseconds time, EventTarget* target, uint32_t kind, uint64_t arg);
    EventId growAndInsert(Nanoseconds time, EventTarget* target, uint32_t kind, uint64_t arg);

    Nanoseconds now_ = 0;
    EventId nextId_ = 1;
    uint64_t eventsRun_ = 0;
    // Latest first: the next to run is the last. Of events at one time the one scheduled first
    // runs first, so it sits after those scheduled later. The first entry never runs: it stands
    // at the end of time, so that the last entry's time is always the next event's in the array;
    // of the last to be scheduled, so that a slot's event there runs before it.
    static constexpr size_t kInitialCapacity = 16;
    std::unique_ptr<Event[]> events_{
        new Event[kInitialCapacity]{{UINT64_MAX, UINT64_MAX, nullptr, 0, 0}}};
    size_t count_ = 1;  // with the one at the end of time
    size_t capacity_ = kInitialCapacity;
    Nanoseconds queueTime_ = UINT64_MAX;  // events_[count_ - 1].time
    // The slots, a bit in armed_ for each with its event pending.
    static constexpr unsigned kSlots = 64;
    SlotEvent slots_[kSlots] = {};
    unsigned slotCount_ = 0;
    uint64_t armed_ = 0;
    SlotEvent* slotNext_ = nullptr;      // the earliest armed, if any
    Nanoseconds slotTime_ = UINT64_MAX;  // its time
    // The next event to run: a slot, or (null) the array's last entry.
    SlotEvent* next_ = nullptr;
    Nanoseconds nextTime_ = UINT64_MAX;  // the next event's time
    std::vector<std::function<void()>> closures_;
    std::vector<uint32_t> freeClosures_;
};

}  // namespace oxal::pc
