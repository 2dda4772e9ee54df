// The cable at a COM port and what is at its far end. Every character that crosses the line is
// logged with its time and direction when logging is on. The far end is one of:
//   - Open: nothing connected; transmitted characters are only logged (a recorder);
//   - Loopback: a plug that joins TX to RX, so every character comes straight back;
// and in either case bytes can be scripted to arrive at given times, at line rate.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "pc/scheduler.h"
#include "pc/uart.h"

namespace oxal::pc {

struct WireByte {
    Nanoseconds time;  // end of the stop bit
    uint8_t value;
    bool toPc;  // true: far end to PC (RX); false: PC to far end (TX)
};

class SerialLine final : private EventTarget {
public:
    enum class FarEnd { Open, Loopback };

    SerialLine(Scheduler& scheduler, Uart& uart);

    void setFarEnd(FarEnd end) { farEnd_ = end; }
    FarEnd farEnd() const { return farEnd_; }

    // Queues bytes that the far end starts sending at `start` (or when the line is free),
    // back to back at the UART's current character time. Errors apply to every byte.
    void send(const std::vector<uint8_t>& bytes, Nanoseconds start, uint8_t errors = 0);
    void sendAt(Nanoseconds start, uint8_t value, uint8_t errors = 0) {
        send({value}, start, errors);
    }
    // Time at which the far end's transmitter becomes free again.
    Nanoseconds farEndBusyUntil() const { return farBusyUntil_; }
    bool farEndIdle() const { return queue_.empty() && !sending_; }

    void setLogging(bool on) { logging_ = on; }
    const std::vector<WireByte>& log() const { return log_; }
    std::vector<uint8_t> transmitted() const;  // TX bytes only
    std::vector<uint8_t> received() const;     // RX bytes only
    void clearLog() { log_.clear(); }

    // Observers of every character, for streaming logs and traces. `start` is when its start
    // bit began.
    std::function<void(const WireByte&, Nanoseconds start)> onCharacter;

    uint64_t bytesToPc() const { return toPc_; }
    uint64_t bytesFromPc() const { return fromPc_; }

private:
    friend class Uart;                                // hands over each character it transmits
    void fire(uint32_t kind, uint64_t arg) override;  // the far end's character is in
    void pump();
    void deliver(uint8_t value, uint8_t errors, Nanoseconds start) {
        ++toPc_;
        WireByte w{scheduler_.now(), value, true};
        if (logging_) record(w);
        if (onCharacter) onCharacter(w, start);
        // In UART loopback the receiver is fed internally and ignores the line.
        if (!uart_.loopback()) uart_.receiveCharacter(value, errors);
    }
    // Inline in the UART's event, which runs for every character sent.
    void fromUart(uint8_t value) {
        ++fromPc_;
        Nanoseconds now = scheduler_.now();
        WireByte w{now, value, false};
        if (logging_) record(w);
        Nanoseconds start = now - uart_.characterTime();
        if (onCharacter) onCharacter(w, start);
        if (farEnd_ == FarEnd::Loopback) deliver(value, 0, start);
    }
    void record(const WireByte& w);

    Scheduler& scheduler_;
    Scheduler::Slot slot_;  // the end of the far end's character
    Uart& uart_;
    FarEnd farEnd_ = FarEnd::Open;
    struct Pending {
        Nanoseconds start;
        uint8_t value;
        uint8_t errors;
    };
    std::deque<Pending> queue_;
    bool sending_ = false;
    Pending inFlight_{};  // the character the far end sends now; its start in inFlight_.start

    Nanoseconds farBusyUntil_ = 0;
    bool logging_ = true;
    std::vector<WireByte> log_;
    uint64_t toPc_ = 0;
    uint64_t fromPc_ = 0;
};

}  // namespace oxal::pc
