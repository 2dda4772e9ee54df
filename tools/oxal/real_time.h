// A simulated serial line joined to a real far end, and the machine run in step with the host's
// monotonic clock.
//
// The two clocks are tied at start(): virtual time v is host time wall0 + (v - v0). The machine
// runs in steps and may be ahead of the host by at most `lead`, never more; it is never allowed to
// race ahead, so the far end hears the PC as a real PC would sound. Each character the PC sends is
// held until the host clock reaches the end of its stop bit and is written then. Each byte read
// from the far end starts on the simulated line `lead` after the host read it (when the line is
// free; bytes that come faster than the line carries them queue as on a wire), so that its start
// is never in the machine's past however far ahead the machine was. The UART model takes these
// bytes as from any other far end: it never knows the line is real.
//
// When the host cannot keep up (a stalled process, a slow build), the machine runs as fast as it
// can until it is back in step; after more than `slip` behind the tie is moved instead, so that a
// stall is heard as a pause rather than as a burst.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "far_end.h"
#include "machine.h"
#include "pc/serial_line.h"

namespace oxal::run {

// How late the bytes reached the host against the end of their stop bits.
struct Pacing {
    uint64_t bytes = 0;
    pc::Nanoseconds median = 0, p99 = 0, max = 0;
    uint64_t slips = 0;           // times the clocks were tied again after a stall
    pc::Nanoseconds slipped = 0;  // host time given up that way
};

class RealTimeLine {
public:
    struct Options {
        pc::Nanoseconds lead = pc::kMillisecond;
        pc::Nanoseconds step = 250 * pc::kMicrosecond;
        pc::Nanoseconds slip = 100 * pc::kMillisecond;
        // Bytes read and not yet on the line, before reading pauses (fewer on a slow line).
        size_t backlog = 4096;
        // A far end that takes none of the bytes due for this long is taken as gone.
        pc::Nanoseconds patience = 2 * pc::kSecond;
    };
    enum class Outcome { Ran, Stopped, Gone };

    // Takes over the line's character observer, calling the one it had first.
    RealTimeLine(Machine& machine, pc::SerialLine& line, host::FarEnd& farEnd, Options options);
    RealTimeLine(Machine& machine, pc::SerialLine& line, host::FarEnd& farEnd)
        : RealTimeLine(machine, line, farEnd, Options{}) {}
    ~RealTimeLine();
    RealTimeLine(const RealTimeLine&) = delete;
    RealTimeLine& operator=(const RealTimeLine&) = delete;

    // Ties the clocks: the machine's now is the host's now.
    void start();
    // Runs the machine for `duration` of virtual time, moving bytes both ways. Ends early when
    // `stop` answers true (asked at every step and after every signal) or the far end has gone.
    Outcome runFor(pc::Nanoseconds duration, const std::function<bool()>& stop);
    // Lets every character the PC has sent leave for the far end, as its time comes. A far end
    // that takes nothing for the patience of host time is taken as gone, here as while it runs.
    Outcome drain(const std::function<bool()>& stop);

    // Reads nothing more from the far end; what was read still enters the UART.
    void stopReading() { reading_ = false; }

    // The host time (CLOCK_MONOTONIC) of a virtual time as the clocks are tied now, and back.
    pc::Nanoseconds hostOf(pc::Nanoseconds virtualTime) const;
    pc::Nanoseconds virtualOf(pc::Nanoseconds hostTime) const;

    bool gone() const { return !failure_.empty(); }
    // Why the far end is gone, as one line; empty while it is there.
    const std::string& failure() const { return failure_; }
    // Read from the far end and not yet taken in by the UART.
    size_t queuedToPc() const { return queuedToPc_; }
    uint64_t bytesWritten() const { return written_; }
    uint64_t bytesRead() const { return read_; }
    Pacing pacing() const;

private:
    struct Outgoing {
        pc::Nanoseconds due;  // virtual end of the stop bit
        uint8_t value;
    };
    static pc::Nanoseconds HostNow();
    // Moves what is due and what has come; never waits.
    void service(pc::Nanoseconds hostNow);
    void write(pc::Nanoseconds hostNow);
    void read(pc::Nanoseconds hostNow);
    // How many bytes read may wait for the line now: `backlog`, or less on a slow line.
    size_t backlogNow() const;
    static constexpr pc::Nanoseconds kBacklogTime = 250 * pc::kMillisecond;
    // Waits for host time `until`, moving bytes as they fall due or come. Answers early on a
    // signal, a stop or the far end gone.
    void waitUntil(pc::Nanoseconds until, const std::function<bool()>& stop);
    void fail(const std::string& why);

    Machine& machine_;
    pc::SerialLine& line_;
    host::FarEnd& farEnd_;
    Options options_;
    std::function<void(const pc::WireByte&, pc::Nanoseconds)> previousObserver_;

    pc::Nanoseconds hostZero_ = 0, virtualZero_ = 0;
    std::deque<Outgoing> due_;  // sent by the PC, its time not come yet
    // Its time has come; the host has not taken it yet. A far end that reads more slowly than the
    // line carries takes from the front while the back grows, so this too is a deque: taking a
    // write's worth costs that much and no more, however long the backlog.
    std::deque<Outgoing> ready_;
    size_t queuedToPc_ = 0;
    bool reading_ = true;
    uint64_t written_ = 0, read_ = 0;
    // Since when the far end has taken none of the bytes due; 0 while it takes them.
    pc::Nanoseconds refusedSince_ = 0;
    std::string failure_;

    // Lateness in microseconds: a count per microsecond up to 100 ms, the rest in the last.
    static constexpr size_t kBuckets = 100001;
    std::vector<uint32_t> lateness_;
    pc::Nanoseconds latest_ = 0;
    uint64_t slips_ = 0;
    pc::Nanoseconds slipped_ = 0;
};

}  // namespace oxal::run
