// The 8254 interval timer (ports 0x40-0x43) with system control port B (0x61).
// Channel 0 drives IRQ 0 in modes 2 and 3; channel 2 is gated by port 0x61 bit 0 and its output
// reads back as port 0x61 bit 5. Input clock 1.193182 MHz; edges of the clock fall at whole
// multiples of its period from power-on.
#pragma once
#include <cstdint>

#include "pc/scheduler.h"
#include "pit8254.h"

namespace oxal::pc {

class Pc;

class Pit8254 final : private EventTarget {
public:
    static constexpr uint64_t kClockHz = 1193182;

    explicit Pit8254(Scheduler& scheduler);

    uint8_t read(uint16_t port) {
        if (port == PORT_B) return readPortB();
        return readTimer(port);
    }
    void write(uint16_t port, uint8_t value);

    // Channel 0's output drives the PC's IRQ 0.
    void wireIrq(Pc* pc) { pc_ = pc; }

    // While channel 2 counts unpaused, its output is a comparison of times.
    bool channel2Output() {
        const Channel& c = ch_[2];
        if (c.mode == 0 && c.counting && !c.output && !c.paused) [[likely]] {
            if (scheduler_.now() < ch2EndTime_) return false;
            ch_[2].output = true;
            return true;
        }
        return channel2OutputInFull();
    }
    uint8_t portB() const { return portB_; }

private:
    struct Channel {
        uint8_t mode = 0;
        uint8_t access = 3;  // 1 low, 2 high, 3 low then high
        bool bcd = false;
        uint32_t reload = 0;
        bool writeHigh = false;  // next byte written is the high byte
        uint8_t lowByte = 0;
        bool counting = false;
        uint64_t startTick = 0;  // input-clock edge at which the count was loaded
        uint64_t pausedTicks = 0;
        bool paused = false;
        uint64_t pauseTick = 0;
        bool latched = false;
        uint16_t latch = 0;
        bool readHigh = false;
        bool output = false;
    };
    void fire(uint32_t kind, uint64_t generation) override;  // channel 0's period ends
    uint8_t readPortB() {
        uint8_t v = portB_ & PORTB_WRITABLE;
        // A memory refresh cycle every 15.085 us.
        if ((scheduler_.now() / 15085) & 1) v |= PORTB_REFRESH;
        if (channel2Output()) v |= PORTB_TIMER2_OUTPUT;
        return v;
    }
    uint8_t readTimer(uint16_t port);
    bool channel2OutputInFull();
    uint64_t ticksNow() const;
    static Nanoseconds tickTime(uint64_t whole, uint64_t part);
    void loadCount(int n, uint32_t count);
    uint16_t currentCount(int n);
    void scheduleChannel0();
    void noteChannel2Count();

    Scheduler& scheduler_;
    Pc* pc_ = nullptr;
    Channel ch_[3];
    uint8_t portB_ = 0;
    uint64_t ch0Generation_ = 0;
    uint64_t ch0NextTick_ = 0;  // the edge that ends channel 0's period now running
    // The same as whole seconds of edges and the edges past them, for its time.
    uint64_t ch0NextWhole_ = 0;
    uint64_t ch0NextPart_ = 0;
    // While channel 2 counts unpaused, the instant its count runs out.
    Nanoseconds ch2EndTime_ = 0;
};

}  // namespace oxal::pc
