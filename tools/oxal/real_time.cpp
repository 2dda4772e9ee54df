#include "real_time.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>

namespace oxal::run {

using pc::Nanoseconds;

RealTimeLine::RealTimeLine(Machine& machine, pc::SerialLine& line, host::FarEnd& farEnd,
                           Options options)
    : machine_(machine),
      line_(line),
      farEnd_(farEnd),
      options_(options),
      previousObserver_(line.onCharacter),
      lateness_(kBuckets, 0) {
    line_.onCharacter = [this](const pc::WireByte& w, Nanoseconds start) {
        if (previousObserver_) previousObserver_(w, start);
        if (w.toPc) {
            if (queuedToPc_) --queuedToPc_;
        } else {
            due_.push_back({w.time, w.value});
        }
    };
}

RealTimeLine::~RealTimeLine() {
    line_.onCharacter = previousObserver_;
}

Nanoseconds RealTimeLine::HostNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<Nanoseconds>(t.tv_sec) * pc::kSecond + static_cast<Nanoseconds>(t.tv_nsec);
}

Nanoseconds RealTimeLine::hostOf(Nanoseconds v) const {
    return hostZero_ + (v - virtualZero_);
}

Nanoseconds RealTimeLine::virtualOf(Nanoseconds h) const {
    return h >= hostZero_ ? virtualZero_ + (h - hostZero_) : virtualZero_;
}

void RealTimeLine::start() {
    // The kernel may otherwise add up to 50 us to every wake-up to batch timers; the bytes'
    // times are worth more than that here.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    hostZero_ = HostNow();
    virtualZero_ = machine_.now();
}

void RealTimeLine::fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
}

void RealTimeLine::write(Nanoseconds hostNow) {
    while (!due_.empty() && hostOf(due_.front().due) <= hostNow) {
        ready_.push_back(due_.front());
        due_.pop_front();
    }
    if (ready_.empty() || gone()) return;
    uint8_t bytes[256];
    size_t count = std::min(ready_.size(), sizeof bytes);
    for (size_t i = 0; i < count; ++i) bytes[i] = ready_[i].value;
    std::string error;
    long n = farEnd_.write(bytes, count, error);
    if (n < 0) {
        fail(error);
        return;
    }
    if (n == 0) {
        // A far end that never reads again (a program that opened the pseudo-terminal and
        // stopped, a peer that stopped reading) would have the bytes pile up here without end.
        if (!refusedSince_)
            refusedSince_ = hostNow;
        else if (hostNow - refusedSince_ > options_.patience)
            fail(farEnd_.name() + " takes no more bytes: " +
                 std::to_string(ready_.size() + due_.size()) + " not sent");
        return;
    }
    refusedSince_ = 0;
    Nanoseconds at = HostNow();
    for (long i = 0; i < n; ++i) {
        Nanoseconds due = hostOf(ready_[static_cast<size_t>(i)].due);
        Nanoseconds late = at > due ? at - due : 0;
        latest_ = std::max(latest_, late);
        lateness_[std::min<size_t>(late / pc::kMicrosecond, kBuckets - 1)]++;
    }
    written_ += static_cast<uint64_t>(n);
    ready_.erase(ready_.begin(), ready_.begin() + n);
}

size_t RealTimeLine::backlogNow() const {
    // No more than the line carries in a quarter of a second (16 bytes at the least): the rest
    // waits in the host, which holds the far end back as a slow line would, and the end of a
    // run on a slow line does not wait long for what was read before it.
    Nanoseconds character = line_.uart().characterTime();
    if (!character) return options_.backlog;
    size_t carried = static_cast<size_t>(kBacklogTime / character);
    return std::min(options_.backlog, std::max<size_t>(carried, 16));
}

void RealTimeLine::read(Nanoseconds hostNow) {
    size_t backlog = backlogNow();
    while (reading_ && !gone() && queuedToPc_ < backlog) {
        uint8_t bytes[512];
        size_t room = std::min(sizeof bytes, backlog - queuedToPc_);
        std::string error;
        long n = farEnd_.read(bytes, room, error);
        if (n < 0) {
            fail(error);
            return;
        }
        if (n == 0) return;
        // Read at hostNow; never earlier than the machine, which is at most `lead` ahead. After
        // a stall longer than `slip` the clocks are tied again where the machine is: what came
        // meanwhile starts there, not the stall's length ahead of it.
        Nanoseconds at = virtualOf(hostNow);
        if (at > machine_.now() + options_.slip) at = machine_.now();
        line_.send(std::vector<uint8_t>(bytes, bytes + n), at + options_.lead);
        queuedToPc_ += static_cast<size_t>(n);
        read_ += static_cast<uint64_t>(n);
    }
}

void RealTimeLine::service(Nanoseconds hostNow) {
    write(hostNow);
    read(hostNow);
}

void RealTimeLine::waitUntil(Nanoseconds until, const std::function<bool()>& stop) {
    for (;;) {
        Nanoseconds now = HostNow();
        service(now);
        if (gone() || now >= until || (stop && stop())) return;
        Nanoseconds wake = until;
        if (!due_.empty()) wake = std::min(wake, std::max(now, hostOf(due_.front().due)));
        // Reading waits while the line has a backlog; the hang-up that poll would report then
        // keeps until the backlog is taken in.
        short events = 0;
        if (reading_ && queuedToPc_ < backlogNow()) events |= POLLIN;
        if (!ready_.empty()) events |= POLLOUT;
        pollfd p{events ? farEnd_.fd() : -1, events, 0};
        Nanoseconds left = wake > now ? wake - now : 0;
        timespec timeout{static_cast<time_t>(left / pc::kSecond),
                         static_cast<long>(left % pc::kSecond)};
        int r = ppoll(&p, 1, &timeout, nullptr);
        if (r < 0 && errno == EINTR) {
            // A signal: let the caller see it at once.
            service(HostNow());
            return;
        }
    }
}

RealTimeLine::Outcome RealTimeLine::runFor(Nanoseconds duration,
                                           const std::function<bool()>& stop) {
    Nanoseconds end = machine_.now() + duration;
    while (machine_.now() < end) {
        if (stop && stop()) return Outcome::Stopped;
        if (gone()) return Outcome::Gone;
        Nanoseconds now = machine_.now();
        Nanoseconds next = std::min(end, now + options_.step);
        Nanoseconds host = HostNow();
        if (host > hostOf(now) + options_.slip) {
            // Too far behind to catch up unheard: tie the clocks again where we are.
            Nanoseconds behind = host - hostOf(now);
            hostZero_ += behind;
            slipped_ += behind;
            ++slips_;
        }
        // The machine may run ahead of the host by `lead`, no more.
        Nanoseconds allowed = hostOf(next) - options_.lead;
        if (host < allowed) {
            waitUntil(allowed, stop);
            if (stop && stop()) return Outcome::Stopped;
            if (gone()) return Outcome::Gone;
            if (HostNow() < allowed) continue;  // woken by a signal that was not a stop
        }
        machine_.runUntilTime(next);
        service(HostNow());
    }
    return gone() ? Outcome::Gone : Outcome::Ran;
}

RealTimeLine::Outcome RealTimeLine::drain(const std::function<bool()>& stop) {
    Nanoseconds progressAt = HostNow();
    uint64_t before = written_;
    while (!due_.empty() || !ready_.empty()) {
        if (gone()) return Outcome::Gone;
        if (stop && stop()) return Outcome::Stopped;
        Nanoseconds now = HostNow();
        if (written_ != before) {
            before = written_;
            progressAt = now;
        } else if (due_.empty() && now - progressAt > options_.patience) {
            fail(farEnd_.name() + " takes no more bytes: " + std::to_string(ready_.size()) +
                 " not sent");
            return Outcome::Gone;
        }
        Nanoseconds until = due_.empty() ? now + pc::kMillisecond : hostOf(due_.back().due);
        waitUntil(until, stop);
    }
    return gone() ? Outcome::Gone : Outcome::Ran;
}

Pacing RealTimeLine::pacing() const {
    Pacing p;
    p.bytes = written_;
    p.max = latest_;
    p.slips = slips_;
    p.slipped = slipped_;
    if (!written_) return p;
    uint64_t half = (written_ + 1) / 2, tail = written_ - written_ / 100;
    uint64_t seen = 0;
    bool haveMedian = false;
    for (size_t i = 0; i < kBuckets; ++i) {
        seen += lateness_[i];
        if (!haveMedian && seen >= half) {
            p.median = i * pc::kMicrosecond;
            haveMedian = true;
        }
        if (seen >= tail) {
            p.p99 = i * pc::kMicrosecond;
            break;
        }
    }
    p.median = std::min(p.median, p.max);
    p.p99 = std::min(p.p99, p.max);
    return p;
}

}  // namespace oxal::run
