// The PC's two cascaded 8259A interrupt controllers: master at 0x20/0x21 (IRQ 0-7), slave at
// 0xA0/0xA1 (IRQ 8-15) on the master's line 2. Edge-triggered, fully nested, as the BIOS leaves
// them: vectors 0x08 and 0x70.
#pragma once
#include <bit>
#include <cstdint>

#include "pic8259.h"

namespace oxal::pc {

class Pic8259 {
public:
    explicit Pic8259(uint8_t vectorBase, uint8_t mask) : vectorBase_(vectorBase), imr_(mask) {}

    // Drives input line n (0-7). A rising edge latches a request; a fall before the
    // acknowledge withdraws it.
    void setLine(int n, bool level) {
        uint8_t bit = static_cast<uint8_t>(1u << n);
        if (level) {
            irr_ |= static_cast<uint8_t>(bit & ~lines_);  // edge-triggered: only a rising edge
            lines_ |= bit;
        } else {
            // The request latch is transparent until the acknowledge: a line that falls first
            // withdraws its request.
            irr_ &= static_cast<uint8_t>(~bit);
            lines_ &= static_cast<uint8_t>(~bit);
        }
    }
    // The same for a line known to change level: a rise latches its request, a fall withdraws
    // it.
    void toggleLine(int n) {
        uint8_t bit = static_cast<uint8_t>(1u << n);
        lines_ ^= bit;
        irr_ = static_cast<uint8_t>((irr_ & ~bit) | (lines_ & bit));
    }
    bool line(int n) const { return (lines_ >> n) & 1; }

    // The INT output: an unmasked request of higher priority than everything in service.
    bool interruptOutput() const { return irr_ & allowed_; }
    // Highest-priority unmasked request above the highest line in service, or -1.
    int pendingLine() const {
        unsigned requests = irr_ & allowed_;
        return requests ? std::countr_zero(requests) : -1;  // line 0 has the highest priority
    }
    // INTA: moves the pending request to in-service; answers the line. With nothing pending
    // (the line fell during the acknowledge) it answers line 7 and sets nothing in service.
    int acknowledge() {
        int n = pendingLine();
        if (n < 0) return 7;  // spurious: the 8259A answers line 7 without setting it in service
        uint8_t bit = static_cast<uint8_t>(1u << n);
        irr_ &= static_cast<uint8_t>(~bit);
        isr_ |= bit;
        // The line taken was below everything in service: it is now the highest there.
        allowed_ = static_cast<uint8_t>(~imr_ & (bit - 1u));
        return n;
    }

    // A specific end of interrupt: line n leaves service.
    void endInterrupt(int n) {
        isr_ &= static_cast<uint8_t>(~(1u << n));
        updateAllowed();
    }

    uint8_t readCommand();  // IRR or ISR, as OCW3 chose
    uint8_t readData() { return imr_; }
    void writeCommand(uint8_t value);
    // OCW1, the mask, once initialised; the rest of the initialisation out of line.
    void writeData(uint8_t value) {
        if (initStep_ == 0) {
            imr_ = value;
            updateAllowed();
        } else {
            writeInitialisation(value);
        }
    }

    uint8_t irr() const { return irr_; }
    uint8_t isr() const { return isr_; }
    uint8_t imr() const { return imr_; }
    uint8_t vectorBase() const { return vectorBase_; }

private:
    void writeInitialisation(uint8_t value);
    // A request may reach the INT output where it is unmasked and of higher priority than the
    // highest line in service (the lowest bit of isr_; every line where none is).
    void updateAllowed() { allowed_ = static_cast<uint8_t>(~imr_ & ((isr_ & -isr_) - 1u)); }

    uint8_t vectorBase_;
    uint8_t imr_;
    uint8_t irr_ = 0;
    uint8_t isr_ = 0;
    uint8_t allowed_ = static_cast<uint8_t>(~imr_);  // kept by updateAllowed()
    uint8_t lines_ = 0;
    bool readIsr_ = false;
    int initStep_ = 0;  // 0: operating; 2..4: expecting ICW2..ICW4
    bool expectIcw4_ = false;
    bool single_ = false;  // ICW1 SNGL: no ICW3 in the sequence
};

class PicPair {
public:
    PicPair() : master_(PIC_MASTER_VECTORS, 0xF8), slave_(PIC_SLAVE_VECTORS, 0xFF) {}

    void setIrq(int irq, bool level) {
        if (irq < 8 && irq != PIC_CASCADE_LINE) {
            // A master line other than the cascade leaves the slave and the cascade line as
            // they are: only the master's output can change.
            master_.setLine(irq, level);
            masterChanged();
        } else {
            setIrqSlow(irq, level);
        }
    }
    // A master line but the cascade line that changes level: only the master's output can
    // change.
    void toggleMasterLine(int irq) {
        master_.toggleLine(irq);
        masterChanged();
    }
    // Kept up to date on every change, since the processor asks at every bus access.
    bool interruptPending() const { return pending_; }
    // Where that answer lives, for code that checks it without a call.
    const bool* interruptPendingAddress() const { return &pending_; }
    // INTA cycle: answers the vector of the highest-priority request, marking it in service.
    uint8_t acknowledge() {
        ++acknowledged_;
        int n = master_.acknowledge();
        if (n == PIC_CASCADE_LINE) return acknowledgeSlave();
        // The line taken was the highest-priority request, and now that it is in service it
        // holds every other one: nothing is pending. (Nothing was when the answer is spurious.)
        pending_ = false;
        return static_cast<uint8_t>(master_.vectorBase() + n);
    }
    // The same cycle for a kernel that dispatches by IRQ: answers the IRQ taken (0-15), 7 or 15
    // for a spurious answer of the master or the slave.
    int acknowledgeIrq() {
        ++acknowledged_;
        int n = master_.acknowledge();
        if (n == PIC_CASCADE_LINE) [[unlikely]]
            return 8 + ((acknowledgeSlave() - slave_.vectorBase()) & 7);
        pending_ = false;
        return n;
    }
    uint64_t acknowledged() const { return acknowledged_; }  // INTA cycles since power-on

    Pic8259& master() { return master_; }
    Pic8259& slave() { return slave_; }
    const Pic8259& master() const { return master_; }
    const Pic8259& slave() const { return slave_; }

    uint8_t read(uint16_t port);
    // A specific EOI to the master (OCW2 with or without rotation: bits 3 and 4 clear, 5 and 6
    // set) is what ends nearly every interrupt, and the master's mask follows the VMs' masks,
    // so both are inline.
    void write(uint16_t port, uint8_t value) {
        if (port == PIC_MASTER_COMMAND && (value & 0x78) == OCW2_SPECIFIC_EOI) {
            master_.endInterrupt(value & OCW2_LEVEL);
            masterChanged();
        } else if (port == PIC_MASTER_DATA) {  // the mask, which the VPICD keeps current
            master_.writeData(value);
            masterChanged();
        } else {
            writeOther(port, value);
        }
    }

private:
    void writeOther(uint16_t port, uint8_t value);
    uint8_t acknowledgeSlave();  // the master's cascade line was taken
    // After a change of the master alone (the cascade line already follows the slave).
    void masterChanged() { pending_ = master_.interruptOutput(); }
    void setIrqSlow(int irq, bool level);
    void updateCascade(bool slaveChanged);
    Pic8259 master_;
    Pic8259 slave_;
    bool pending_ = false;
    bool slaveOutput_ = false;  // the slave's INT output, as the master's cascade line sees it
    uint64_t acknowledged_ = 0;
};

}  // namespace oxal::pc
