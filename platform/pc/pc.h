// One PC: the clock, the I/O bus with its devices, the processor's real interrupt flag, the
// interrupt vector table and the code that vectors and callbacks point at.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc/pic.h"
#include "pc/pit.h"
#include "pc/scheduler.h"
#include "pc/serial_line.h"
#include "pc/uart.h"

namespace oxal::pc {

using FarCode = uint32_t;

struct ComPortConfig {
    uint16_t base = 0;
    uint8_t irq = 0;
    bool present = true;
    UartChip chip = UartChip::Ns16450;
    unsigned receiveDepth = 1;  // 1 on a real 8250/16450; more is a test option
};

// The COM1-COM4 table of a stock PC.
std::vector<ComPortConfig> DefaultComPorts();

struct BusAccess {
    Nanoseconds time;
    uint16_t port;
    uint8_t value;
    bool write;
    bool operator==(const BusAccess&) const = default;
};

// Far code addresses: every routine that a vector or a callback can point at is registered here
// and gets a selector:offset of its own in the code selectors.
class CodeTable {
public:
    using Routine = std::function<void()>;
    FarCode add(Routine routine, std::string name);
    // The same address for the same plain function, as a module's code is fixed at load.
    FarCode addressOf(void (*fn)(), const char* name = "");
    bool valid(FarCode address) const;
    void call(FarCode address) const {
        // Vectors call the same few routines over and over: the entries last called are
        // remembered by their address, so that a call skips the decode.
        const Recent& r = recent_[(address >> 4) % kRecent];
        const Entry& e = r.address == address ? *r.entry : find(address);
        if (e.fn)
            e.fn();
        else
            e.routine();
    }
    const std::string& name(FarCode address) const;

private:
    // Code addresses live in selectors 0x1007 upwards, 256 routines to a selector, so that no
    // address is 0 and each routine has an offset of its own.
    static constexpr uint32_t kSelectorBase = 0x1007;
    static bool Decode(FarCode address, size_t count, size_t* index) {
        // Below the base the difference wraps to a huge count of selectors: no entry.
        uint32_t selectors = (address >> 16) - kSelectorBase;
        uint32_t offset = address & 0xFFFF;
        if ((selectors % 8) | (offset % 16)) return false;
        size_t i = static_cast<size_t>(selectors / 8) * 256 + offset / 16;
        if (i >= count) return false;
        *index = i;
        return true;
    }
    [[noreturn]] static void NoCode(FarCode address);
    struct Entry {
        Routine routine;  // empty where fn is the code
        std::string name;
        void (*fn)();
    };
    // The entry at a valid address, remembered among the recent ones; no code stops the run.
    const Entry& find(FarCode address) const;
    // Each entry on its own: a routine may register more code while it runs.
    std::vector<std::unique_ptr<Entry>> entries_;
    // Recent calls by bits 4 to 6 of their address. An unused place holds an address of
    // another place, so that no call finds it.
    static constexpr uint32_t kRecent = 8;
    struct Recent {
        FarCode address;
        const Entry* entry;
    };
    mutable std::array<Recent, kRecent> recent_ = [] {
        std::array<Recent, kRecent> unused{};
        for (uint32_t k = 0; k < kRecent; ++k) unused[k] = {((k + 1) % kRecent) << 4, nullptr};
        return unused;
    }();
};

class Pc {
public:
    struct Options {
        std::vector<ComPortConfig> ports = DefaultComPorts();  // index 0 is COM1; up to 8
        Nanoseconds busCycle = kMicrosecond;
        bool busLogging = false;  // log every bus access from power-on
    };
    explicit Pc(const Options& options);
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    Scheduler& scheduler() { return scheduler_; }
    Nanoseconds now() const { return scheduler_.now(); }
    Nanoseconds busCycle() const { return busCycle_; }

    // One access on the bus: costs a bus cycle, then the device answers. Unclaimed ports read
    // 0xFF. The transmitter poll of a UART is the hottest path of the whole simulator, so the
    // UART case is inline. Where no event falls due in the cycle and nothing logs the bus, the
    // device's answer is all there is left to do.
    uint8_t busRead(uint16_t port) {
        if (logging_ || !scheduler_.advanceWithoutEvents(busCycle_)) return busReadInFull(port);
        ++accesses_;
        uint8_t dev = portMap_[port];
        if (dev < 3) return readOther(dev, port);
        Uart* u = uartByDevice_[dev];
        return u->read(static_cast<uint16_t>(port - u->base()));
    }
    // The UART at `port` where an access to it needs nothing of the bus but its cycle and its
    // count, as while nothing logs the bus; null for any other port or while it is logged.
    Uart* directUart(uint16_t port) const { return direct_[portMap_[port]]; }
    // Charges such an access its cycle and counts it; where an event falls due in the cycle,
    // charges nothing and answers false.
    bool chargeDirect() {
        if (!scheduler_.advanceWithoutEvents(busCycle_)) return false;
        ++accesses_;
        return true;
    }
    // The same for a write, which changes its device.
    bool chargeDirectWrite() {
        if (!chargeDirect()) return false;
        ++changes_;
        return true;
    }
    void busWrite(uint16_t port, uint8_t value);

    // The access log, for tests and traces.
    void setBusLogging(bool on) {
        keepLog_ = on;
        noteLogging();
    }
    const std::vector<BusAccess>& busLog() const { return busLog_; }
    void clearBusLog() { busLog_.clear(); }
    std::vector<BusAccess> busLogFor(uint16_t first, uint16_t last) const;
    uint64_t busAccesses() const { return accesses_; }

    // --- What a poll needs to run many reads as one ---
    // Counts everything on the bus that a repeated read would not repeat: every write, every
    // read that changed its device or whose value depends on the time (the timer), and every
    // interrupt acknowledged. A read across which this and the scheduler's count of events
    // stayed the same answers the same, and changes nothing, when it is made again.
    uint64_t changes() const { return changes_ + pic_.acknowledged(); }
    // While capturing, the logged accesses are kept too, so that a poll can log the reads it
    // stands for; nothing is kept unless the bus is logged or observed.
    void beginCapture() {
        capture_.clear();
        capturing_ = logging_;
    }
    void endCapture() { capturing_ = false; }
    // Whether a capture would keep anything.
    bool capturesAccesses() const { return logging_; }
    // Charges `times` more repetitions of the captured accesses, `perTime` accesses each,
    // `period` apart after the captured ones: counted, and logged where the bus is logged.
    void repeatCaptured(uint64_t perTime, uint64_t times, Nanoseconds period) {
        accesses_ += perTime * times;
        repeated_ += perTime * times;
        if (logging_) logRepeats(times, period);
    }
    // Accesses charged that way, of all busAccesses(): the machine's own statistic.
    uint64_t repeatedAccesses() const { return repeated_; }
    // Called with every access as it is made, whether or not the log keeps it: for tests that
    // follow runs too long to keep a log of. Null to stop.
    using BusObserver = void (*)(void* context, const BusAccess& access);
    void setBusObserver(BusObserver observer, void* context) {
        observer_ = observer;
        observerContext_ = context;
        noteLogging();
    }

    PicPair& pic() { return pic_; }
    Pit8254& pit() { return pit_; }
    int comPortCount() const { return static_cast<int>(ports_.size()); }
    const ComPortConfig& comPort(int index) const { return ports_[index]; }
    // Null when the port is absent.
    Uart* uart(int index) { return uarts_[index].get(); }
    SerialLine* line(int index) { return lines_[index].get(); }

    // The real processor.
    bool interruptFlag() const { return interruptFlag_; }
    void setInterruptFlag(bool on) { interruptFlag_ = on; }
    // Where the flag is kept, for the enhanced-mode kernel's window on it.
    bool* interruptFlagAddress() { return &interruptFlag_; }
    std::array<FarCode, 256>& vectors() { return vectors_; }
    CodeTable& code() { return code_; }

    // Observers of the IRQ lines and the interrupt flag, for traces.
    std::function<void(int irq, bool level)> onIrqLine;

private:
    friend class Uart;  // each drives its source of an IRQ line
    friend class Pit8254;
    // An IRQ line is high while any of its sources (the timer, the UARTs) drives it.
    void setIrqSource(int irq, int source, bool level) {
        uint16_t bit = static_cast<uint16_t>(1u << source);
        if (static_cast<bool>(irqSources_[irq] & bit) != level) flipIrqSource(irq, bit);
    }
    // A source that falls and rises again at once (the timer's output as a period ends). Where
    // it alone drives a master line that nothing observes, the line's request latches again.
    void pulseIrqSource(int irq, int source) {
        uint16_t bit = static_cast<uint16_t>(1u << source);
        if (irqSources_[irq] == bit && !onIrqLine && ((kMasterLines >> irq) & 1)) {
            pic_.relatchMasterLine(irq);
            return;
        }
        setIrqSource(irq, source, false);
        setIrqSource(irq, source, true);
    }
    // A source whose level changed: the line changes when it was the only one driving it, or
    // the first to.
    void flipIrqSource(int irq, uint16_t bit) {
        uint16_t& sources = irqSources_[irq];
        sources ^= bit;
        if (sources & ~bit) return;
        // The PIC sees every change of the line, so its line changes too.
        if (!onIrqLine && ((kMasterLines >> irq) & 1))
            pic_.toggleMasterLine(irq);  // only the master changes: inline
        else
            irqLineChanged(irq, sources != 0);
    }
    // IRQ 0-7 but the cascade line.
    static constexpr unsigned kMasterLines = 0xFFu & ~(1u << PIC_CASCADE_LINE);
    void irqLineChanged(int irq, bool level);
    uint8_t readOther(uint8_t device, uint16_t port);
    // The UARTs reached without the full path while nothing logs the bus, none while it does.
    void noteLogging() {
        logging_ = keepLog_ || observer_;
        for (size_t d = 0; d < direct_.size(); ++d)
            direct_[d] = logging_ ? nullptr : uartByDevice_[d];
    }
    // Accesses that run events on the way or are logged.
    uint8_t busReadInFull(uint16_t port);
    void busWriteInFull(uint16_t port, uint8_t value);
    // Inline in both writes, the UART's write with it, rather than a call of a piece of it.
    [[gnu::always_inline]] void writeDevice(uint8_t device, uint16_t port, uint8_t value) {
        if (device >= 3) {
            Uart* u = uartByDevice_[device];
            u->write(static_cast<uint16_t>(port - u->base()), value);
        } else if (device == 1) {
            pic_.write(port, value);
        } else if (device == 2) {
            pit_.write(port, value);
        }
    }
    void logAccess(uint16_t port, uint8_t value, bool write);
    void logRepeats(uint64_t times, Nanoseconds period);  // of the captured accesses

    Scheduler scheduler_;
    Nanoseconds busCycle_;
    PicPair pic_;
    Pit8254 pit_;
    std::vector<ComPortConfig> ports_;
    std::vector<std::unique_ptr<Uart>> uarts_;
    std::array<Uart*, 3 + 8> uartByDevice_{};  // by portMap_ device: UART i at 3 + i
    // The same while nothing logs the bus, and null for every device while it is logged: the
    // accesses that need no more than the device are those that find a UART here.
    std::array<Uart*, 3 + 8> direct_{};
    std::vector<std::unique_ptr<SerialLine>> lines_;
    std::array<uint8_t, 65536> portMap_{};   // 0 none, 1 PIC, 2 PIT, 3+i UART i
    std::array<uint16_t, 16> irqSources_{};  // one bit per source driving the line
    bool logging_ = false;  // keepLog_ or an observer: every access goes to logAccess
    bool keepLog_ = false;
    BusObserver observer_ = nullptr;
    void* observerContext_ = nullptr;
    std::vector<BusAccess> busLog_;
    uint64_t accesses_ = 0;
    uint64_t changes_ = 0;
    uint64_t repeated_ = 0;
    bool capturing_ = false;
    std::vector<BusAccess> capture_;
    bool interruptFlag_ = true;
    std::array<FarCode, 256> vectors_{};
    CodeTable code_;
};

}  // namespace oxal::pc
