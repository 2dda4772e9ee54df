#include "bridge_clock.h"

#include <algorithm>
#include <ctime>

namespace oxal::bridge {

using pc::Nanoseconds;

namespace {
// The longest single wait: the run looks at its stop conditions at least this often.
constexpr Nanoseconds kLongestWait = 50 * pc::kMillisecond;
}  // namespace

uint64_t HostNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

HostPacing::HostPacing(Machine& machine, Nanoseconds lead)
    : machine_(machine), lead_(lead), virtualStart_(machine.now()), hostStart_(HostNow()) {}

void HostPacing::turn(Nanoseconds due, const std::function<void(uint64_t)>& wait) {
    Nanoseconds allowed = virtualAt(HostNow()) + lead_;
    if (machine_.now() >= due) {
        // Something is due now; a call into the driver may have taken the machine ahead of the
        // host by more than the lead, and then it waits for the host to catch up first.
        if (machine_.now() > allowed) wait(hostAt(machine_.now() - lead_));
        return;
    }
    // The machine's next event, or what is due: run up to it once the host clock allows.
    Nanoseconds next = std::min(due, machine_.scheduler().nextEventTime());
    if (next <= allowed) {
        machine_.runUntilTime(std::min(due, allowed));
        return;
    }
    // Nothing happens before then: sleep, and look again at the latest after the longest wait.
    next = std::min(next, allowed + kLongestWait);
    wait(hostAt(next - lead_));
}
}  // namespace oxal::bridge
