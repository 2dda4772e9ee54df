// How the code of the two deliverables reaches the processor: port accesses, the interrupt
// flag, and the interrupt vectors of the machine it runs in. Standard mode reaches the hardware;
// enhanced mode puts the VMM in between.
#pragma once
#include <cstdint>

#include "pc/scheduler.h"

namespace oxal {

class Execution {
public:
    virtual ~Execution() = default;
    virtual uint8_t in(uint16_t port) = 0;
    // Reads `port` until (value & mask) == match, a bit of `anyOf` is set or `count` reads
    // have been made, exactly as that loop of in() would: answers the last value and stores the
    // reads made.
    virtual uint8_t poll(uint16_t port, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                         uint32_t* reads) = 0;
    virtual void out(uint16_t port, uint8_t value) = 0;
    virtual void disable() = 0;
    virtual void enable() = 0;
    virtual bool interruptsEnabled() const = 0;
    virtual void ioDelay() = 0;
    // The interrupt vectors that the current code's DOS reads and sets (INT 21h 35h/25h).
    virtual uint32_t getVector(uint8_t vector) = 0;
    virtual void setVector(uint8_t vector, uint32_t handler) = 0;
    // Takes whatever interrupts are due at this instruction boundary.
    virtual void boundary() = 0;
    // Runs the machine idle (the application waiting in its message loop) until `until`, or
    // until `stop` answers true after an event. Answers whether `stop` ended it.
    virtual bool idle(pc::Nanoseconds until, bool (*stop)(void*), void* context) = 0;
};

// How many more reads like the one that ran from `start` until now end before the next event,
// at most `left`: those would be the same read again. Zero when the read took no time or an event
// is already due; `period` is the read's duration.
inline uint64_t RepeatsBeforeNextEvent(const pc::Scheduler& s, pc::Nanoseconds start, uint64_t left,
                                       pc::Nanoseconds* period) {
    pc::Nanoseconds end = s.now(), next = s.nextEventTime();
    *period = end - start;
    if (*period == 0 || next <= end) return 0;
    // Read k (k = 1, 2, ...) from here ends at end + k * period and meets an event due by then:
    // only the reads that end before the next event are the same.
    uint64_t k = (next - end - 1) / *period;
    return k < left ? k : left;
}

// A poll as the machine runs it. Every read is made as in() makes it until one read shows, by
// the witness it leaves, that the next ones would repeat it: it changed nothing on the bus
// (pc::Pc::changes), ran no event, took no interrupt, and, where `confirm` asks (the read runs
// a device's routine, which may keep state of its own), answered what the read before it
// answered. Every read from there until just before the next event (which may change the
// register, raise an interrupt or end the count) would be the same one again: they are
// charged at once, with the same duration, accesses and log entries each, and the loop goes
// on with a real read that meets the event where the loop would.
//
// State must compare equal across a read that did nothing beyond answering; Repeat(k, period,
// before, after) charges k more reads like the one between the two states.
template <class Read, class State, class Repeat>
uint8_t PollLoop(pc::Scheduler& s, uint8_t mask, uint8_t match, uint8_t anyOf, uint32_t count,
                 uint32_t* reads, bool confirm, Read read, State state, Repeat repeat) {
    if (count <= 1) {  // one read or none: nothing to skip
        *reads = count;
        return count ? read() : 0;
    }
    uint32_t n = 0;
    uint8_t v = 0, previous = 0;
    bool havePrevious = false;
    while (n < count) {
        auto before = state();
        pc::Nanoseconds start = s.now();
        v = read();
        ++n;
        if ((v & mask) == match || (v & anyOf) || n == count) break;
        auto after = state();
        bool settled = after.same(before) && (!confirm || (havePrevious && v == previous));
        previous = v;
        havePrevious = true;
        if (!settled) continue;
        pc::Nanoseconds end = s.now(), period;
        uint64_t k = RepeatsBeforeNextEvent(s, start, count - n, &period);
        if (k == 0) continue;
        repeat(k, period, before, after);
        s.advanceTo(end + k * period);
        n += static_cast<uint32_t>(k);
    }
    *reads = n;
    return v;
}

// The idle loop every mode shares: take what is due at the boundary, run the next event, until
// `until` or until `stop` answers true.
template <class Boundary>
bool IdleLoop(pc::Scheduler& s, pc::Nanoseconds until, bool (*stop)(void*), void* context,
              Boundary boundary) {
    for (;;) {
        boundary();
        if (stop && stop(context)) return true;
        if (s.nextEventTime() > until) break;
        s.runNext();
    }
    s.advanceTo(until);
    boundary();
    return stop && stop(context);
}

}  // namespace oxal
