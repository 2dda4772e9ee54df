// The machine's one virtual clock, in nanoseconds, and the events that devices schedule on it.
#pragma once
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace oxal::pc {

using Nanoseconds = uint64_t;
constexpr Nanoseconds kMicrosecond = 1000;
constexpr Nanoseconds kMillisecond = 1000 * kMicrosecond;
constexpr Nanoseconds kSecond = 1000 * kMillisecond;

class Scheduler {
public:
    using EventId = uint64_t;

    Nanoseconds now() const { return now_; }
    // Time of the earliest pending event, or UINT64_MAX when there is none.
    Nanoseconds nextEventTime() const { return queue_.empty() ? UINT64_MAX : queue_.top().time; }

    // Schedules fn at time t (not before now). Events at equal times run in scheduling order.
    EventId at(Nanoseconds t, std::function<void()> fn);
    EventId after(Nanoseconds dt, std::function<void()> fn) { return at(now_ + dt, std::move(fn)); }
    void cancel(EventId id);

    // Lets dt pass, running every event that falls due, each at its own time.
    void advance(Nanoseconds dt) { advanceTo(now_ + dt); }
    void advanceTo(Nanoseconds target) {
        if (queue_.empty() || queue_.top().time > target) {
            if (target > now_) now_ = target;
            return;
        }
        runUntil(target);
    }
    // Runs the earliest event (moving the clock to it). Answers false when none is pending.
    bool runNext();

private:
    struct Event {
        Nanoseconds time;
        EventId id;
        std::function<void()> fn;
    };
    struct Later {
        bool operator()(const Event& a, const Event& b) const {
            return a.time != b.time ? a.time > b.time : a.id > b.id;
        }
    };
    void runUntil(Nanoseconds target);
    bool popCancelled();

    Nanoseconds now_ = 0;
    EventId nextId_ = 1;
    std::priority_queue<Event, std::vector<Event>, Later> queue_;
    std::vector<EventId> cancelled_;  // small: a handful of live cancellations at most
};

}  // namespace oxal::pc
