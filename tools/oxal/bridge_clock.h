// Real time for oxal bridge: the machine's virtual time paced to the host's monotonic clock.
// Virtual time passes as host time does, from the moment the pacing starts, and never runs
// ahead of it by more than a small lead; a call into the driver that takes virtual time (a
// message sent by polling the transmitter) may take it past that, and the machine then waits
// until the host clock has caught up.
//
// Kept apart from the rest of the bridge so that the pacing of the other real-time runs of the
// command can take its place.
#pragma once
#include <cstdint>
#include <functional>

#include "machine.h"

namespace oxal::bridge {

// CLOCK_MONOTONIC, in nanoseconds.
uint64_t HostNow();

class HostPacing {
public:
    HostPacing(Machine& machine, pc::Nanoseconds lead);

    pc::Nanoseconds virtualAt(uint64_t host) const {
        return host >= hostStart_ ? virtualStart_ + (host - hostStart_)
                                  : virtualStart_ - std::min(virtualStart_, hostStart_ - host);
    }
    uint64_t hostAt(pc::Nanoseconds time) const {
        return time >= virtualStart_ ? hostStart_ + (time - virtualStart_)
                                     : hostStart_ - std::min(hostStart_, virtualStart_ - time);
    }
    pc::Nanoseconds lead() const { return lead_; }

    // One turn of the run: lets the machine run as far as the host clock allows, but not past
    // `due`. When it may go no further, calls `wait` with the host time at which it may reach
    // `due` or its own next event (wait may return sooner, when there is new work). When `due`
    // has come but the machine is ahead of the host by more than the lead, waits for the host.
    void turn(pc::Nanoseconds due, const std::function<void(uint64_t hostDeadline)>& wait);

private:
    Machine& machine_;
    pc::Nanoseconds lead_;
    pc::Nanoseconds virtualStart_;
    uint64_t hostStart_;
};

}  // namespace oxal::bridge
