// An 8250 or 16450 UART: the seven registers (and the 16450's scratch register), the divisor
// latch, a one-byte receiver (an optional deeper receive buffer is a test option, not a real
// part), the transmit holding and shift registers with character timing, and the interrupt
// output that reaches the IRQ line through OUT2.
#pragma once
#include <cstdint>
#include <functional>

#include "pc/scheduler.h"
#include "uart8250.h"

namespace oxal::pc {

enum class UartChip { Ins8250, Ns16450 };

class Pc;
class SerialLine;

class Uart final : private EventTarget {
public:
    static constexpr uint32_t kClockHz = UART_CLOCK_HZ;

    Uart(Scheduler& scheduler, uint16_t base, UartChip chip, unsigned receiveDepth = 1);
    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    uint16_t base() const { return base_; }
    // A read that changes the UART (takes a byte, clears a condition) is counted where
    // wireIrq says: one that does not answers the same again, and changes nothing, until
    // something else happens.
    uint8_t read(uint16_t offset) {
        uint8_t v;
        if (peek(offset, &v)) return v;
        return readChanging(offset);
    }
    // Any read but those peek answers.
    uint8_t readChanging(uint16_t offset) {
        if (offset == UART_RBR && !(lcr_ & LCR_DLAB) && receiveCount_) return takeReceived();
        return readRegister(offset);
    }
    // The same with the received character taken inline, for ring 0's reads: its interrupt
    // handler takes every character.
    uint8_t readChangingTakingInline(uint16_t offset) {
        if (offset == UART_RBR && !(lcr_ & LCR_DLAB) && receiveCount_) return take();
        return readRegister(offset);
    }
    // What a read answers where it changes nothing, for the registers polled the most: the
    // status register without an error to clear, and IIR but where it tells of THRE, which
    // reading it clears. False for any other read.
    bool peek(uint16_t offset, uint8_t* value) const {
        if (offset == UART_LSR && !lsrErrors_) {
            *value = status_;
            return true;
        }
        return peekIdentification(offset, value);
    }
    // The same laid out for ring 0's reads, of which the status register takes the most.
    bool peekMostlyStatus(uint16_t offset, uint8_t* value) const {
        if (offset == UART_LSR && !lsrErrors_) [[likely]] {
            *value = status_;
            return true;
        }
        return peekIdentification(offset, value);
    }
    bool peekIdentification(uint16_t offset, uint8_t* value) const {
        if (offset == UART_IIR && iir_ != IIR_THR_EMPTY) {
            *value = iir_;
            return true;
        }
        return false;
    }
    // A character for the transmitter, the write made for every byte sent, is inline; the
    // other registers out of line.
    void write(uint16_t offset, uint8_t value) {
        if (offset == UART_THR && !(lcr_ & LCR_DLAB)) {
            hold(value);
            return;
        }
        writeRegister(offset, value);
    }
    // The same where it is no more than a character into the holding register, as it is while
    // the shift register is busy and the THRE interrupt is not enabled; false, with nothing
    // done, for any other write.
    bool writeHoldingOnly(uint16_t offset, uint8_t value) {
        if (offset != UART_THR || (lcr_ & LCR_DLAB) || !shifting_ || (ier_ & IER_THR_EMPTY))
            return false;
        hold(value);
        return true;
    }

    // The far end delivers a character whose stop bit ends now. `errors` may carry LSR_PE,
    // LSR_FE or LSR_BI.
    void receiveCharacter(uint8_t value, uint8_t errors = 0);

    // Line format as programmed.
    uint16_t divisor() const { return divisor_; }
    uint8_t lcr() const { return lcr_; }
    // The data bits a character of the programmed word length carries.
    uint8_t dataMask() const { return dataMask_; }
    uint8_t mcr() const { return mcr_; }
    uint8_t ier() const { return ier_; }
    bool loopback() const { return mcr_ & MCR_LOOP; }
    // A character in the holding or the shift register, whose stop bit is still to come.
    bool transmitting() const { return thrFull_ || shifting_; }
    // One character on the wire: start bit, data bits, parity, stop bits. Kept up to date
    // when the divisor or the line format is written.
    Nanoseconds characterTime() const { return characterTime_; }
    double bitsPerCharacter() const;

    // Modem-status inputs from the far end (CTS, DSR, RI, DCD in MSR bits 4-7 order).
    void setModemInputs(uint8_t lines);

    // The interrupt output after the OUT2 gate: what the IRQ line sees.
    bool irqLine() const { return irqLine_; }
    bool out2() const { return mcr_ & MCR_OUT2; }

    // The PC joins the interrupt output, as one of its sources, onto an IRQ line, and counts
    // the reads that changed the UART in `changes`.
    void wireIrq(Pc* pc, int irq, int source, uint64_t* changes);
    // The line at TX: it takes each character as its stop bit leaves the transmitter (not in
    // loopback).
    void wireLine(SerialLine* line) { line_ = line; }
    // Called when MCR is written (OUT2 tracing).
    std::function<void(uint8_t)> onMcr;

    // Counters for tests and reports.
    uint64_t overruns() const { return overruns_; }
    uint64_t charactersReceived() const { return received_; }
    void setTransmitterStuck(bool stuck) {
        stuck_ = stuck;
        noteTransmitter();
    }

private:
    void fire(uint32_t kind, uint64_t arg) override;  // the shift register's character is out
    // A character for the transmitter: inline in both writes.
    [[gnu::always_inline]] void hold(uint8_t value) {
        thrInterrupt_ = false;
        if (!stuck_) {
            thr_ = value;
            thrFull_ = true;
            status_ &= static_cast<uint8_t>(~(LSR_THRE | LSR_TEMT));
            if (!shifting_) startShift();
        }
        if (ier_ & IER_THR_EMPTY) update();  // nothing else changed
    }
    void startShift() {
        shift_ = thr_;
        thrFull_ = false;
        shifting_ = true;
        if (!stuck_) status_ |= LSR_THRE;  // from the full holding register's none
        thrInterrupt_ = true;
        scheduler_.arm(slot_, scheduler_.now() + characterTime_);
    }
    void writeRegister(uint16_t offset, uint8_t value);
    uint8_t readRegister(uint16_t offset);
    uint8_t takeReceived();  // RBR with a byte in it
    [[gnu::always_inline]] uint8_t take() {
        uint8_t v = receive_[receiveHead_];
        if (++receiveHead_ == receiveDepth_) receiveHead_ = 0;
        lastReceived_ = v;
        ++*readChanges_;
        if (--receiveCount_ == 0) {
            status_ &= static_cast<uint8_t>(~LSR_DR);
            update();  // the received data's condition went; with more waiting nothing changed
        }
        return v;
    }
    // Brings the transmitter's bits of status_ up to date with thrFull_, shifting_ and stuck_.
    void noteTransmitter() {
        uint8_t transmitter = (thrFull_ || stuck_) ? 0
                              : shifting_          ? LSR_THRE
                                                   : (LSR_THRE | LSR_TEMT);
        status_ = static_cast<uint8_t>((status_ & LSR_DR) | transmitter);
    }
    // The highest-priority enabled condition pending, as IIR tells it.
    uint8_t identify() const {
        if ((ier_ & IER_LINE_STATUS) && lsrErrors_) return IIR_LINE_STATUS;
        if ((ier_ & IER_RECEIVED_DATA) && receiveCount_) return IIR_RECEIVED_DATA;
        if ((ier_ & IER_THR_EMPTY) && thrInterrupt_) return IIR_THR_EMPTY;
        if ((ier_ & IER_MODEM_STATUS) && (msr_ & MSR_DELTAS)) return IIR_MODEM_STATUS;
        return IIR_NO_INTERRUPT;
    }
    // Recomputes the identification and the interrupt output: called after every change of a
    // register or condition that they depend on. OUT2 drives the PC's interrupt gate; in
    // loopback the UART holds its OUT2 pin inactive, so the IRQ line stays low whatever the
    // interrupt state. Behind it, some enabled condition is pending.
    void update() {
        iir_ = identify();
        noteLevel();
    }
    // The same for a character taken into the receiver without an error, as nearly every one
    // is: it adds the received-data condition alone, which only line status ranks above, so IIR
    // changes only where that condition is enabled and IIR tells of neither.
    void noteReceivedData() {
        if ((ier_ & IER_RECEIVED_DATA) && iir_ != IIR_LINE_STATUS && iir_ != IIR_RECEIVED_DATA) {
            iir_ = IIR_RECEIVED_DATA;
            noteLevel();
        }
    }
    // The interrupt output after a change of the identification.
    void noteLevel() {
        bool level = gateOpen_ && iir_ != IIR_NO_INTERRUPT;
        if (level != irqLine_) flipOutput();
    }
    void flipOutput();
    Nanoseconds computeCharacterTime() const;
    // CTS, DSR, RI and DCD as MSR bits 4-7 show them: the far end's, or in loopback our own
    // RTS, DTR, OUT1 and OUT2.
    uint8_t modemLines() const;
    // Sets the delta bits for a change of those lines.
    void noteModemChange(uint8_t was, uint8_t now);

    Scheduler& scheduler_;
    Scheduler::Slot slot_;  // the end of the shift register's character
    Pc* pc_ = nullptr;
    int irq_ = 0;
    uint16_t sourceBit_ = 0;
    uint16_t ownSources_ = 0;              // until the PC wires the line's
    uint16_t* irqSources_ = &ownSources_;  // the sources driving the IRQ line, ours among them
    uint8_t masterBit_ = 0;                // the line's on the master PIC, but the cascade's
    SerialLine* line_ = nullptr;
    uint16_t base_;
    UartChip chip_;
    unsigned receiveDepth_;

    uint16_t divisor_ = 0x0C;        // the BIOS leaves 9600 baud
    uint8_t lcr_ = 0x03;             // 8 data bits, 1 stop bit, no parity
    uint8_t dataMask_ = 0xFF;        // the data bits of lcr_'s word length
    Nanoseconds characterTime_ = 0;  // of divisor_ and lcr_; set with either
    uint8_t ier_ = 0;
    uint8_t mcr_ = 0;
    bool gateOpen_ = false;    // OUT2 set and loopback off: the interrupt reaches the IRQ line
    uint8_t lsrErrors_ = 0;    // OE, PE, FE, BI
    uint8_t msr_ = 0;          // deltas in bits 0-3, cleared by an MSR read
    uint8_t modemInputs_ = 0;  // the far end's CTS, DSR, RI, DCD in bits 4-7
    uint8_t scratch_ = 0;
    static constexpr unsigned kMaxReceiveDepth = 256;  // room for more than one interrupt's worth
    uint8_t receive_[kMaxReceiveDepth] = {};
    unsigned receiveCount_ = 0;
    // LSR but for the errors, kept with every change of the receiver and the transmitter, since
    // the status is read far more often than either changes.
    uint8_t status_ = LSR_THRE | LSR_TEMT;
    uint8_t iir_ = IIR_NO_INTERRUPT;  // identify() as of the last update()
    unsigned receiveHead_ = 0;
    uint8_t lastReceived_ = 0;
    uint8_t thr_ = 0;
    bool thrFull_ = false;
    bool shifting_ = false;
    uint8_t shift_ = 0;
    bool thrInterrupt_ = false;
    bool irqLine_ = false;
    bool stuck_ = false;
    uint64_t ownReadChanges_ = 0;  // until the PC wires its own count
    uint64_t* readChanges_ = &ownReadChanges_;
    uint64_t overruns_ = 0;
    uint64_t received_ = 0;
};

}  // namespace oxal::pc
