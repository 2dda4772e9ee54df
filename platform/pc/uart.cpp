#include "pc/uart.h"

#include "pc/pc.h"
#include "pc/serial_line.h"

namespace oxal::pc {

Uart::Uart(Scheduler& scheduler, uint16_t base, UartChip chip, unsigned receiveDepth)
    : scheduler_(scheduler),
      slot_(scheduler.reserve(this, 0)),
      base_(base),
      chip_(chip),
      receiveDepth_(receiveDepth < 1
                        ? 1
                        : (receiveDepth > kMaxReceiveDepth ? kMaxReceiveDepth : receiveDepth)),
      characterTime_(computeCharacterTime()) {}

double Uart::bitsPerCharacter() const {
    unsigned data = 5 + (lcr_ & LCR_WORD_LENGTH);
    double bits = 1 + data + ((lcr_ & LCR_PARITY) ? 1 : 0);
    if (lcr_ & LCR_STOP_BITS)
        bits += (data == 5) ? 1.5 : 2;
    else
        bits += 1;
    return bits;
}

Nanoseconds Uart::computeCharacterTime() const {
    // Half bits (1.5 stop bits) are counted in halves so the arithmetic stays exact.
    uint64_t halfBits = static_cast<uint64_t>(bitsPerCharacter() * 2);
    uint64_t d = divisor_ ? divisor_ : 65536;
    // time = halfBits/2 * 16 * d / 1843200 s
    return (halfBits * 8 * d * kSecond + kClockHz / 2) / kClockHz;
}

void Uart::wireIrq(Pc* pc, int irq, int source, uint64_t* changes) {
    pc_ = pc;
    irq_ = irq;
    sourceBit_ = static_cast<uint16_t>(1u << source);
    readChanges_ = changes;
    irqSources_ = &pc->irqSources_[irq];
    masterBit_ = ((Pc::kMasterLines >> irq) & 1) ? static_cast<uint8_t>(1u << irq) : 0;
}

// As Pc::flipIrqSource, with the line's place and its bit at hand.
void Uart::flipOutput() {
    irqLine_ = !irqLine_;
    uint16_t bit = sourceBit_;  // read once: the sources' store may alias it
    uint16_t sources = *irqSources_ ^= bit;
    if ((sources | bit) != bit) return;  // another source drives the line
    // The PIC sees every change of the line, so its line changes too.
    if (masterBit_ && !pc_->onIrqLine)
        pc_->pic_.toggleMasterBit(masterBit_);  // only the master changes
    else if (pc_)
        pc_->irqLineChanged(irq_, sources != 0);
}

uint8_t Uart::takeReceived() {
    return take();
}

uint8_t Uart::readRegister(uint16_t offset) {
    uint8_t v = 0xFF;
    switch (offset) {
        case UART_RBR:
            if (lcr_ & LCR_DLAB) {
                v = static_cast<uint8_t>(divisor_);
            } else if (receiveCount_) {
                v = takeReceived();
            } else {
                v = lastReceived_;
            }
            break;
        case UART_IER:
            v = (lcr_ & LCR_DLAB) ? static_cast<uint8_t>(divisor_ >> 8) : (ier_ & IER_MASK);
            break;
        case UART_IIR: {
            v = iir_;
            if (v == IIR_THR_EMPTY) {
                thrInterrupt_ = false;
                ++*readChanges_;
                update();
            }
            break;
        }
        case UART_LCR:
            v = lcr_;
            break;
        case UART_MCR:
            v = mcr_ & MCR_MASK;
            break;
        case UART_LSR: {
            v = lsrErrors_ | status_;
            if (lsrErrors_) {
                lsrErrors_ = 0;
                ++*readChanges_;
                update();
            }
            break;
        }
        case UART_MSR:
            v = static_cast<uint8_t>(modemLines() | (msr_ & MSR_DELTAS));
            if (msr_) {
                msr_ = 0;
                ++*readChanges_;
                update();
            }
            break;
        case UART_SCR:
            v = chip_ == UartChip::Ns16450 ? scratch_ : 0xFF;
            break;
        default:
            break;
    }
    return v;
}

void Uart::writeRegister(uint16_t offset, uint8_t value) {
    bool dlab = lcr_ & LCR_DLAB;
    switch (offset) {
        case UART_THR:
            // With DLAB clear, write() has taken the character.
            divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
            characterTime_ = computeCharacterTime();
            break;
        case UART_IER:
            if (dlab) {
                divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
                characterTime_ = computeCharacterTime();
            } else {
                bool thrieWas = ier_ & IER_THR_EMPTY;
                ier_ = value & IER_MASK;
                // Enabling the THRE interrupt with the holding register empty raises it again.
                if (!thrieWas && (ier_ & IER_THR_EMPTY) && !thrFull_) thrInterrupt_ = true;
            }
            break;
        case UART_FCR:
            break;  // no FIFO on an 8250/16450
        case UART_LCR:
            lcr_ = value;
            dataMask_ = static_cast<uint8_t>(0xFF >> (3 - (lcr_ & LCR_WORD_LENGTH)));
            characterTime_ = computeCharacterTime();
            break;
        case UART_MCR: {
            uint8_t was = mcr_;
            uint8_t linesWere = modemLines();
            mcr_ = value & MCR_MASK;
            gateOpen_ = (mcr_ & (MCR_OUT2 | MCR_LOOP)) == MCR_OUT2;
            // In loopback the modem outputs are the inputs: their changes set the deltas.
            noteModemChange(linesWere, modemLines());
            if (onMcr && was != mcr_) onMcr(mcr_);
            break;
        }
        case UART_LSR:
        case UART_MSR:
            break;  // read-only on a real part (factory test only)
        case UART_SCR:
            if (chip_ == UartChip::Ns16450) scratch_ = value;
            break;
        default:
            break;
    }
    update();
}

// The shift register's character is out.
void Uart::fire(uint32_t, uint64_t) {
    shifting_ = false;
    if (!thrFull_ && !stuck_) status_ |= LSR_TEMT;  // and THRE, as it was
    // Data bits beyond the word length never leave the UART.
    uint8_t value = shift_ & dataMask_;
    if (loopback())
        receiveCharacter(value);
    else if (line_)
        line_->fromUart(value, scheduler_.now(), characterTime_);
    if (thrFull_) {
        startShift();
        if (ier_ & IER_THR_EMPTY) update();  // the holding register is free again
    }
}

void Uart::receiveCharacter(uint8_t value, uint8_t errors) {
    ++received_;
    if (receiveCount_ == 0 && !(errors & (LSR_PE | LSR_FE | LSR_BI))) [[likely]] {
        // Into an empty receiver, as nearly every character goes.
        receive_[receiveHead_] = value;
        receiveCount_ = 1;
        status_ |= LSR_DR;
        return noteReceivedData();
    }
    // The head and the count are each at most the depth: the place wraps once at most.
    unsigned at = receiveHead_ + receiveCount_;
    if (receiveCount_ == receiveDepth_) [[unlikely]] {
        // The newest character overwrites the one still unread.
        unsigned last = at - 1;
        receive_[last < receiveDepth_ ? last : last - receiveDepth_] = value;
        lsrErrors_ |= LSR_OE;
        ++overruns_;
    } else {
        receive_[at < receiveDepth_ ? at : at - receiveDepth_] = value;
        ++receiveCount_;
        status_ |= LSR_DR;
        if (!(errors & (LSR_PE | LSR_FE | LSR_BI))) [[likely]]
            return noteReceivedData();
    }
    lsrErrors_ |= errors & (LSR_PE | LSR_FE | LSR_BI);
    update();
}

uint8_t Uart::modemLines() const {
    if (!loopback()) return modemInputs_;
    // DTR->DSR, RTS->CTS, OUT1->RI, OUT2->DCD
    return static_cast<uint8_t>(
        ((mcr_ & MCR_DTR) ? MSR_DSR : 0) | ((mcr_ & MCR_RTS) ? MSR_CTS : 0) |
        ((mcr_ & MCR_OUT1) ? MSR_RI : 0) | ((mcr_ & MCR_OUT2) ? MSR_DCD : 0));
}

void Uart::noteModemChange(uint8_t was, uint8_t now) {
    uint8_t changed = was ^ now;
    uint8_t delta = 0;
    if (changed & MSR_CTS) delta |= MSR_DCTS;
    if (changed & MSR_DSR) delta |= MSR_DDSR;
    if ((was & MSR_RI) && !(now & MSR_RI)) delta |= MSR_TERI;  // the trailing edge of RI
    if (changed & MSR_DCD) delta |= MSR_DDCD;
    msr_ |= delta;
}

void Uart::setModemInputs(uint8_t lines) {
    uint8_t was = modemLines();
    modemInputs_ = lines & MSR_INPUTS;
    noteModemChange(was, modemLines());  // in loopback the far end's lines are not seen
    update();
}

}  // namespace oxal::pc
