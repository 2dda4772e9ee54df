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
