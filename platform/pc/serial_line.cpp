#include "pc/serial_line.h"

#include <algorithm>

namespace oxal::pc {

SerialLine::SerialLine(Scheduler& scheduler, Uart& uart)
    : scheduler_(scheduler), slot_(scheduler.reserve(this, 0)), uart_(uart) {
    uart_.wireLine(this);
}

// Out of line, so that the log's growth and the observer's call take no room in the frame of a
// character's way.
[[gnu::noinline]] void SerialLine::observe(const WireByte& w, Nanoseconds start) {
    if (logging_) log_.push_back(w);
    if (onCharacter) onCharacter(w, start);
}

void SerialLine::sentOnward(uint8_t value) {
    Nanoseconds now = scheduler_.now();
    Nanoseconds start = now - uart_.characterTime();
    if (logging_ || onCharacter) observe(WireByte{now, value, false}, start);
    if (farEnd_ == FarEnd::Loopback) deliver(value, 0, start);
}

void SerialLine::send(const std::vector<uint8_t>& bytes, Nanoseconds start, uint8_t errors) {
    // The room of characters taken goes once it is as large as what waits.
    if (queueHead_ && queueHead_ >= queue_.size() - queueHead_) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(queueHead_));
        queueHead_ = 0;
    }
    for (uint8_t b : bytes) queue_.push_back(Pending{start, b, errors});
    if (!sending_) pump();
}

void SerialLine::pump() {
    Pending p;
    if (!takeNext(p.start, p.value, p.errors)) {
        sending_ = false;
        return;
    }
    sending_ = true;
    Nanoseconds begin = std::max({p.start, farBusyUntil_, scheduler_.now()});
    Nanoseconds end = begin + uart_.characterTime();
    farBusyUntil_ = end;
    inFlight_ = Pending{begin, p.value, p.errors};
    scheduler_.arm(slot_, end);
}

void SerialLine::fire(uint32_t, uint64_t) {
    // As deliver(), but that the UART takes the character last: the far end's next one is
    // under way by then, which nothing in the UART sees. Only the line itself is kept across
    // the calls out: what follows reads again what it needs. The character carries only the
    // bits of the UART's word length, as in deliver().
    inFlight_.value &= uart_.dataMask();
    count(true, inFlight_.start, scheduler_.now());
    if (received_) received_(receivedContext_, scheduler_.now(), inFlight_.value);
    if (logging_ || onCharacter) observeReceived();
    Pending in = inFlight_;
    // The far end's next character, where one waits, follows on at once.
    Pending p;
    if (takeNext(p.start, p.value, p.errors)) [[likely]] {
        Nanoseconds now = scheduler_.now();
        Nanoseconds begin = p.start > now ? p.start : now;  // the line is free from now
        Nanoseconds end = begin + uart_.characterTime();
        farBusyUntil_ = end;
        inFlight_ = Pending{begin, p.value, p.errors};
        scheduler_.arm(slot_, end);
    } else {
        sending_ = false;
    }
    // In UART loopback the receiver is fed internally and ignores the line.
    if (!uart_.loopback()) uart_.receiveCharacter(in.value, in.errors);
}

[[gnu::noinline]] void SerialLine::observeReceived() {
    observe(WireByte{scheduler_.now(), inFlight_.value, true}, inFlight_.start);
}

std::vector<uint8_t> SerialLine::transmitted() const {
    std::vector<uint8_t> out;
    for (const auto& w : log_)
        if (!w.toPc) out.push_back(w.value);
    return out;
}

std::vector<uint8_t> SerialLine::received() const {
    std::vector<uint8_t> out;
    for (const auto& w : log_)
        if (w.toPc) out.push_back(w.value);
    return out;
}

}  // namespace oxal::pc
