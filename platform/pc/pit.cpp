#include "pc/pit.h"

#include "pc/pc.h"

namespace oxal::pc {

Pit8254::Pit8254(Scheduler& scheduler) : scheduler_(scheduler) {
    // The BIOS leaves channel 0 in mode 3 with a count of 65536 (18.2 Hz).
    ch_[0].mode = 3;
    ch_[0].output = true;
}

uint64_t Pit8254::ticksNow() const {
    Nanoseconds t = scheduler_.now();
    return (t / kSecond) * kClockHz + ((t % kSecond) * kClockHz) / kSecond;
}

// The first instant at which `whole` seconds of edges and `part` more have passed.
Nanoseconds Pit8254::tickTime(uint64_t whole, uint64_t part) {
    return whole * kSecond + (part * kSecond + kClockHz - 1) / kClockHz;
}

void Pit8254::loadCount(int n, uint32_t count) {
    Channel& c = ch_[n];
    c.reload = count == 0 ? 65536 : count;
    // Counting starts on the next input clock edge.
    c.startTick = ticksNow() + 1;
    c.counting = true;
    c.paused = false;
    c.pausedTicks = 0;
    if (n == 2 && !(portB_ & 1)) {
        c.paused = true;
        c.pauseTick = c.startTick;
    }
    if (n == 2) noteChannel2Count();
    if (n == 0) scheduleChannel0();
}

// The count runs out on the edge `reload` edges after its start and the edges it was paused;
// while it runs, that edge's time is all a read of the output needs.
void Pit8254::noteChannel2Count() {
    const Channel& c = ch_[2];
    uint64_t end = c.startTick + c.pausedTicks + c.reload;
    ch2EndTime_ = tickTime(end / kClockHz, end % kClockHz);
}

bool Pit8254::channel2OutputInFull() {
    Channel& c = ch_[2];
    // Once the count has run out, the output stays high until the channel is programmed again.
    if (c.mode != 0 || !c.counting || c.output) return c.output;
    if (!c.paused) {
        if (scheduler_.now() < ch2EndTime_) return false;
        c.output = true;
        return true;
    }
    uint64_t now = c.pauseTick;
    if (now < c.startTick) return false;
    uint64_t elapsed = now - c.startTick - c.pausedTicks;
    if (elapsed >= c.reload) c.output = true;
    return c.output;
}

uint16_t Pit8254::currentCount(int n) {
    Channel& c = ch_[n];
    if (!c.counting) return static_cast<uint16_t>(c.reload);
    uint64_t now = (n == 2 && c.paused) ? c.pauseTick : ticksNow();
    if (now < c.startTick) return static_cast<uint16_t>(c.reload);
    uint64_t elapsed = now - c.startTick - c.pausedTicks;
    if (c.mode == 0) return static_cast<uint16_t>(c.reload - elapsed);
    uint64_t period = c.mode == 3 ? c.reload : c.reload;
    return static_cast<uint16_t>(c.reload - (elapsed % period));
}

void Pit8254::scheduleChannel0() {
    Channel& c = ch_[0];
    uint64_t gen = ++ch0Generation_;
    if (!c.counting || (c.mode != 2 && c.mode != 3)) return;
    // One interrupt edge per period; the first period ends `reload` ticks after the start.
    uint64_t now = ticksNow();
    uint64_t k = now < c.startTick ? 0 : (now - c.startTick) / c.reload;
    ch0NextTick_ = c.startTick + (k + 1) * c.reload;
    ch0NextWhole_ = ch0NextTick_ / kClockHz;
    ch0NextPart_ = ch0NextTick_ % kClockHz;
    scheduler_.at(tickTime(ch0NextWhole_, ch0NextPart_), this, 0, gen);
}

void Pit8254::fire(uint32_t, uint64_t generation) {
    if (generation != ch0Generation_) return;
    if (pc_) pc_->pulseIrqSource(0, 0);
    if (generation != ch0Generation_) {  // reprogrammed meanwhile
        scheduleChannel0();
        return;
    }
    // Nothing changed since this period was scheduled, and it ends now: the next one ends a
    // count later.
    // A count (at most 65536 edges) is less than a second's.
    uint64_t reload = ch_[0].reload;
    ch0NextTick_ += reload;
    ch0NextPart_ += reload;
    if (ch0NextPart_ >= kClockHz) {
        ch0NextPart_ -= kClockHz;
        ++ch0NextWhole_;
    }
    scheduler_.at(tickTime(ch0NextWhole_, ch0NextPart_), this, 0, ++ch0Generation_);
}

uint8_t Pit8254::readTimer(uint16_t port) {
    if (port == PIT_CONTROL) return 0xFF;
    int n = port - PIT_COUNTER0;
    Channel& c = ch_[n];
    uint16_t value = c.latched ? c.latch : currentCount(n);
    uint8_t result;
    if (c.access == 1) {
        result = static_cast<uint8_t>(value);
        c.latched = false;
    } else if (c.access == 2) {
        result = static_cast<uint8_t>(value >> 8);
        c.latched = false;
    } else if (!c.readHigh) {
        result = static_cast<uint8_t>(value);
        c.readHigh = true;
    } else {
        result = static_cast<uint8_t>(value >> 8);
        c.readHigh = false;
        c.latched = false;
    }
    return result;
}

void Pit8254::write(uint16_t port, uint8_t value) {
    if (port == PORT_B) {
        bool gateWas = portB_ & PORTB_TIMER2_GATE;
        portB_ = value & PORTB_WRITABLE;
        bool gate = portB_ & PORTB_TIMER2_GATE;
        Channel& c = ch_[2];
        if (c.counting && gateWas != gate) {
            if (!gate) {
                c.paused = true;
                c.pauseTick = ticksNow();
            } else if (c.paused) {
                uint64_t now = ticksNow();
                if (now > c.pauseTick) c.pausedTicks += now - c.pauseTick;
                c.paused = false;
                noteChannel2Count();
            }
        }
        return;
    }
    if (port == PIT_CONTROL) {
        int n = value >> 6;
        if (n == 3) return;  // read-back command: not modelled
        Channel& c = ch_[n];
        uint8_t access = (value >> 4) & 3;
        if (access == 0) {  // counter latch
            c.latch = currentCount(n);
            c.latched = true;
            c.readHigh = false;
            return;
        }
        c.access = access;
        c.mode = (value >> 1) & 7;
        if (c.mode > 5) c.mode &= 3;
        c.bcd = value & 1;
        c.writeHigh = false;
        c.readHigh = false;
        c.counting = false;
        // Writing the control word sets the output low in mode 0, high in the others.
        c.output = c.mode != 0;
        if (n == 0) ++ch0Generation_;
        return;
    }
    int n = port - PIT_COUNTER0;
    Channel& c = ch_[n];
    // Mode 0: a new count drives the output low at once (with the first byte of a two-byte
    // count), and it stays low until the new count runs out.
    if (c.mode == 0 && (c.access != 3 || !c.writeHigh)) c.output = false;
    if (c.access == 1) {
        loadCount(n, value);
    } else if (c.access == 2) {
        loadCount(n, static_cast<uint32_t>(value) << 8);
    } else if (!c.writeHigh) {
        c.lowByte = value;
        c.writeHigh = true;
        if (c.mode == 0) c.counting = false;  // mode 0 stops counting on the first byte
    } else {
        c.writeHigh = false;
        loadCount(n, static_cast<uint32_t>(c.lowByte) | (static_cast<uint32_t>(value) << 8));
    }
}

}  // namespace oxal::pc
