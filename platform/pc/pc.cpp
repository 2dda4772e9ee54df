/*
 * Models the PC's bus and the table of code that far addresses lead to. A port map gives each port
 * a device number: 0 for none, 1 for the interrupt controllers, 2 for the timer and port B, 3 and
 * up for the UARTs. An access first lets its bus cycle pass, then reaches the device, and is
 * counted and, if wanted, logged. The counts of accesses and changes let a polling loop skip reads
 * that would only repeat.
 */
#include "pc/pc.h"

#include <cstdio>
#include <cstdlib>

namespace oxal::pc {

// The first and third ports share IRQ 4, the second and fourth IRQ 3, so the line alone does not
// tell which port raised it.
std::vector<ComPortConfig> DefaultComPorts() {
    return {
        {0x3F8, 4, true, UartChip::Ns16450, 1},
        {0x2F8, 3, true, UartChip::Ns16450, 1},
        {0x3E8, 4, true, UartChip::Ns16450, 1},
        {0x2E8, 3, true, UartChip::Ns16450, 1},
    };
}

FarCode CodeTable::add(Routine routine, std::string name) {
    uint32_t index = static_cast<uint32_t>(entries_.size());
    // Each entry has its own allocation, so the pointers that find() keeps in recent_ survive the
    // growth of the vector.
    entries_.push_back(
        std::make_unique<Entry>(Entry{std::move(routine), std::move(name), nullptr}));
    // A selector holds 256 entries 16 bytes apart: index 257 gives kSelectorBase + 8 and offset
    // 0x0010.
    uint32_t selector = kSelectorBase + (index / 256) * 8;
    return (selector << 16) | ((index % 256) * 16);
}

// The same function gets the same address each time; the name given first is kept.
FarCode CodeTable::addressOf(void (*fn)(), const char* name) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i]->fn == fn) {
            uint32_t index = static_cast<uint32_t>(i);
            return ((kSelectorBase + (index / 256) * 8) << 16) | ((index % 256) * 16);
        }
    }
    FarCode address = add(nullptr, name);
    entries_.back()->fn = fn;
    return address;
}

bool CodeTable::valid(FarCode address) const {
    size_t i;
    return Decode(address, entries_.size(), &i);
}

const CodeTable::Entry& CodeTable::find(FarCode address) const {
    size_t i;
    if (!Decode(address, entries_.size(), &i)) NoCode(address);
    const Entry& e = *entries_[i];
    // Offsets are multiples of 16, so the low four bits are dropped before choosing a slot. Only
    // addresses that decoded get here.
    recent_[(address >> 4) % kRecent] = {address, &e};
    return e;
}

void CodeTable::NoCode(FarCode address) {
    std::fprintf(stderr, "oxal: the processor jumped to %04X:%04X, where there is no code\n",
                 address >> 16, address & 0xFFFF);
    std::abort();
}

const std::string& CodeTable::name(FarCode address) const {
    static const std::string none;
    size_t i;
    return Decode(address, entries_.size(), &i) ? entries_[i]->name : none;
}

Pc::Pc(const Options& options)
    : busCycle_(options.busCycle),
      pit_(scheduler_),
      ports_(options.ports),
      logging_(options.busLogging),
      keepLog_(options.busLogging) {
    if (ports_.size() > 8) ports_.resize(8);
    for (uint16_t p : {PIC_MASTER_COMMAND, PIC_MASTER_DATA, PIC_SLAVE_COMMAND, PIC_SLAVE_DATA})
        portMap_[p] = 1;
    for (uint16_t p = PIT_COUNTER0; p <= PIT_CONTROL; ++p) portMap_[p] = 2;
    portMap_[PORT_B] = 2;
    for (size_t i = 0; i < ports_.size(); ++i) {
        const ComPortConfig& c = ports_[i];
        if (!c.present) {
            // Empty places keep the indexes of uarts_ and lines_ equal to the port's.
            uarts_.emplace_back();
            lines_.emplace_back();
            continue;
        }
        uarts_.push_back(std::make_unique<Uart>(scheduler_, c.base, c.chip, c.receiveDepth));
        uartByDevice_[3 + i] = uarts_.back().get();
        lines_.push_back(std::make_unique<SerialLine>(scheduler_, *uarts_.back()));
        // The second port, at 0x2F8, claims 0x2F8 to 0x2FF for device 3 + 1 = 4.
        for (uint16_t r = UART_RBR; r <= UART_SCR; ++r)
            portMap_[static_cast<uint16_t>(c.base + r)] = static_cast<uint8_t>(3 + i);
        int irq = c.irq & 15;
        int source = static_cast<int>(i) + 1;
        // The source number keeps ports on a shared line apart. The UART gets the change counter
        // because the bus does not count UART reads as changes itself.
        uarts_.back()->wireIrq(this, irq, source, &changes_);
    }
    pit_.wireIrq(this);
    noteLogging();
}

uint8_t Pc::readOther(uint8_t device, uint16_t port) {
    if (device == 1) return pic_.read(port);
    if (device == 2) {
        ++changes_;  // the timer's ports answer with the time
        return pit_.read(port);
    }
    // No device drives the bus here, so it reads as all ones.
    return 0xFF;
}

void Pc::logAccess(uint16_t port, uint8_t value, bool write) {
    BusAccess a{scheduler_.now(), port, value, write};
    if (keepLog_) busLog_.push_back(a);
    if (observer_) observer_(observerContext_, a);
    if (capturing_) capture_.push_back(a);
}

// Entries are copied, so each shift starts from the captured time: a read at 5000 with a period of
// 1000 repeats at 6000, 7000 and so on.
void Pc::logRepeats(uint64_t times, Nanoseconds period) {
    if (capture_.empty()) return;
    for (uint64_t k = 1; k <= times; ++k) {
        for (BusAccess a : capture_) {
            a.time += k * period;
            if (keepLog_) busLog_.push_back(a);
            if (observer_) observer_(observerContext_, a);
        }
    }
}

// Lines of the slave, the cascade line, and lines with an observer: out of line, so that the
// master's lines need no frame for a call.
void Pc::irqLineChanged(int irq, bool level) {
    // The controller is updated first, so the observer finds the new level in force.
    pic_.setIrq(irq, level);
    if (onIrqLine) onIrqLine(irq, level);
}

uint8_t Pc::busReadInFull(uint16_t port) {
    // Events due within the cycle run first, so the register is read as they leave it.
    scheduler_.advance(busCycle_);
    ++accesses_;
    uint8_t dev = portMap_[port];
    uint8_t v;
    if (dev >= 3) {
        Uart* u = uartByDevice_[dev];
        v = u->read(static_cast<uint16_t>(port - u->base()));
    } else {
        v = readOther(dev, port);
    }
    if (logging_) logAccess(port, v, false);
    return v;
}

void Pc::busWrite(uint16_t port, uint8_t value) {
    // Logging is tested first, so that the cycle is not charged here and again in
    // busWriteInFull().
    if (logging_ || !scheduler_.advanceWithoutEvents(busCycle_)) {
        busWriteInFull(port, value);
        return;
    }
    ++accesses_;
    ++changes_;
    writeDevice(portMap_[port], port, value);
}

void Pc::busWriteInFull(uint16_t port, uint8_t value) {
    scheduler_.advance(busCycle_);
    ++accesses_;
    // Counts even a write that alters nothing, so a poll never treats it as a repeatable read.
    ++changes_;
    uint8_t dev = portMap_[port];
    // Logged before the device acts, so the observer sees the write ahead of its effects.
    if (logging_) logAccess(port, value, true);
    writeDevice(dev, port, value);
}

// Both ends of the range are included, and entries keep their logged order.
std::vector<BusAccess> Pc::busLogFor(uint16_t first, uint16_t last) const {
    std::vector<BusAccess> out;
    for (const auto& a : busLog_)
        if (a.port >= first && a.port <= last) out.push_back(a);
    return out;
}

}  // namespace oxal::pc
