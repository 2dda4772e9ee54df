// The cable at a COM port and what is at its far end. Every character that crosses the line is
// logged with its time and direction when logging is on. The far end is one of:
//   - Open: nothing connected; transmitted characters are only logged (a recorder);
//   - Loopback: a plug that joins TX to RX, so every character comes straight back;
// and in either case bytes can be scripted to arrive at given times, at line rate.
#pragma once
#include <cstdint>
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

    void setFarEnd(FarEnd end) {
        farEnd_ = end;
        noteOnward();
    }
    FarEnd farEnd() const { return farEnd_; }

    // Queues bytes that the far end starts sending at `start` (or when the line is free),
    // back to back at the UART's current character time. Errors apply to every byte.
    void send(const std::vector<uint8_t>& bytes, Nanoseconds start, uint8_t errors = 0);
    void sendAt(Nanoseconds start, uint8_t value, uint8_t errors = 0) {
        send({value}, start, errors);
    }
    // Bytes the far end sends back to back from `start` (or when the line is free), after what
    // send() has queued, without errors: taken in place as the line takes them, so they must
    // stay until taken or until another range replaces them (an empty one: none). The range may
    // grow at its end while the line takes from it; every change lets an idle line start.
    void sendInPlace(const uint8_t* begin, const uint8_t* end, Nanoseconds start) {
        inPlace_ = begin;
        inPlaceEnd_ = end;
        inPlaceStart_ = start;
        if (!sending_) pump();
    }
    void growInPlace(const uint8_t* end) {
        inPlaceEnd_ = end;
        if (!sending_) pump();
    }
    // The first byte of the range not taken yet.
    const uint8_t* inPlaceNext() const { return inPlace_; }
    // Time at which the far end's transmitter becomes free again.
    Nanoseconds farEndBusyUntil() const { return farBusyUntil_; }
    bool farEndIdle() const { return queueEmpty() && !sending_; }

    void setLogging(bool on) {
        logging_ = on;
        noteOnward();
    }
    const std::vector<WireByte>& log() const { return log_; }
    std::vector<uint8_t> transmitted() const;  // TX bytes only
    std::vector<uint8_t> received() const;     // RX bytes only
    void clearLog() { log_.clear(); }

    // Observer of every character, for streaming logs and traces. `start` is when its start bit
    // began.
    std::function<void(const WireByte&, Nanoseconds start)> onCharacter;
    // Told of every character received, before onCharacter: the end of its stop bit and its
    // value. A plain function and what it works on, for it runs for every character.
    using ReceivedRoutine = void (*)(void* context, Nanoseconds time, uint8_t value);
    void onReceived(ReceivedRoutine routine, void* context) {
        received_ = routine;
        receivedContext_ = context;
    }

    uint64_t bytesToPc() const { return toPcBefore_ + figures_.characters[1]; }
    uint64_t bytesFromPc() const { return fromPcBefore_ + figures_.characters[0]; }

    // What crossed the line since the figures were last restarted, counted without an
    // observer.
    struct Figures {
        uint64_t characters[2] = {};  // by direction: [toPc]
        Nanoseconds busy[2] = {};     // the characters' times on the wire, summed
        Nanoseconds first = 0;        // the start of the first character
        Nanoseconds last = 0;         // the end of the last
        bool any = false;
    };
    const Figures& figures() const { return figures_; }
    void restartFigures() {
        toPcBefore_ = bytesToPc();
        fromPcBefore_ = bytesFromPc();
        figures_ = Figures{};
    }

private:
    friend class Uart;                                // hands over each character it transmits
    void fire(uint32_t kind, uint64_t arg) override;  // the far end's character is in
    void pump();
    void observeReceived();
    // The far end's next character: the queue's oldest, else the next in place.
    bool takeNext(Nanoseconds& start, uint8_t& value, uint8_t& errors) {
        if (!queueEmpty()) [[likely]] {
            const Pending& p = queue_[queueHead_++];
            start = p.start;
            value = p.value;
            errors = p.errors;
            // Emptied, the queue starts again at the front of its room.
            if (queueHead_ == queue_.size()) {
                queue_.clear();
                queueHead_ = 0;
            }
            return true;
        }
        if (inPlace_ == inPlaceEnd_) return false;
        start = inPlaceStart_;
        value = *inPlace_++;
        errors = 0;
        return true;
    }
    void deliver(uint8_t value, uint8_t errors, Nanoseconds start) {
        // A character of the UART's word length carries no more bits than that, whatever the
        // far end meant to send: 0x90 on a line of 7 data bits arrives as 0x10.
        value &= uart_.dataMask();
        Nanoseconds now = scheduler_.now();
        count(true, start, now);
        if (received_) received_(receivedContext_, now, value);
        if (logging_ || onCharacter) observe(WireByte{now, value, true}, start);
        // In UART loopback the receiver is fed internally and ignores the line.
        if (!uart_.loopback()) uart_.receiveCharacter(value, errors);
    }
    // Inline in the UART's event, which runs for every character sent: a character that
    // nothing logs or observes, and that no plug sends back, is only counted. The UART hands
    // over the time and the character time it has at hand.
    void fromUart(uint8_t value, Nanoseconds now, Nanoseconds characterTime) {
        count(false, now - characterTime, now);
        if (onward_ || onCharacter) [[unlikely]]
            sentOnward(value);
    }
    void sentOnward(uint8_t value);  // the rest of fromUart
    void count(bool toPc, Nanoseconds start, Nanoseconds end) {
        Figures& f = figures_;
        if (!f.any) [[unlikely]] {
            f.first = start;
            f.any = true;
        }
        f.last = end;  // the line's characters end in the clock's order
        ++f.characters[toPc];
        f.busy[toPc] += end - start;
    }
    void observe(const WireByte& w, Nanoseconds start);  // the log, then onCharacter
    // Whether a character sent goes on beyond the count without an observer.
    void noteOnward() { onward_ = logging_ || farEnd_ == FarEnd::Loopback; }

    Scheduler& scheduler_;
    Scheduler::Slot slot_;  // the end of the far end's character
    ReceivedRoutine received_ = nullptr;
    void* receivedContext_ = nullptr;
    Uart& uart_;
    FarEnd farEnd_ = FarEnd::Open;
    struct Pending {
        Nanoseconds start;
        uint8_t value;
        uint8_t errors;
    };
    // The far end's characters that send() queued: those from queueHead_ on wait, and an
    // emptied queue is cleared. Taking one calls nothing, so that the character's event needs no
    // frame of its own.
    std::vector<Pending> queue_;
    size_t queueHead_ = 0;
    bool queueEmpty() const { return queue_.empty(); }
    const uint8_t* inPlace_ = nullptr;  // sendInPlace's bytes not taken yet
    const uint8_t* inPlaceEnd_ = nullptr;
    Nanoseconds inPlaceStart_ = 0;
    bool sending_ = false;
    Pending inFlight_{};  // the character the far end sends now; its start in inFlight_.start

    Nanoseconds farBusyUntil_ = 0;
    bool logging_ = true;
    std::vector<WireByte> log_;
    bool onward_ = true;  // noteOnward()
    Figures figures_;
    uint64_t toPcBefore_ = 0;  // the counts before the figures were restarted
    uint64_t fromPcBefore_ = 0;
};

}  // namespace oxal::pc
