#include "pc/uart.h"

namespace oxal::pc {

Uart::Uart(Scheduler& scheduler, uint16_t base, UartChip chip, unsigned receiveDepth)
    : scheduler_(scheduler),
      base_(base),
      chip_(chip),
      receiveDepth_(receiveDepth < 1
                        ? 1
                        : (receiveDepth > kMaxReceiveDepth ? kMaxReceiveDepth : receiveDepth)),
      characterTime_(computeCharacterTime()) {}

double Uart::bitsPerCharacter() const {
    unsigned data = 5 + (lcr_ & 3);
    double bits = 1 + data + ((lcr_ & 0x08) ? 1 : 0);
    if (lcr_ & 0x04)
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

uint8_t Uart::iir() const {
    if ((ier_ & 0x04) && lsrErrors_) return 0x06;
    if ((ier_ & 0x01) && receiveCount_) return 0x04;
    if ((ier_ & 0x02) && thrInterrupt_) return 0x02;
    if ((ier_ & 0x08) && (msr_ & 0x0F)) return 0x00;
    return 0x01;
}

void Uart::update() {
    // OUT2 drives the PC's interrupt gate; in loopback the UART holds its OUT2 pin inactive,
    // so the IRQ line stays low whatever the interrupt state.
    bool line = !(iir() & 1) && (mcr_ & 0x08) && !(mcr_ & 0x10);
    if (line != irqLine_) {
        irqLine_ = line;
        if (onIrqLine) onIrqLine(line);
    }
}

uint8_t Uart::read(uint16_t offset) {
    bool dlab = lcr_ & 0x80;
    uint8_t v = 0xFF;
    readChanged_ = false;
    switch (offset) {
        case 0:
            if (dlab) {
                v = static_cast<uint8_t>(divisor_);
            } else if (receiveCount_) {
                v = receive_[receiveHead_];
                receiveHead_ = (receiveHead_ + 1) % receiveDepth_;
                --receiveCount_;
                lastReceived_ = v;
                readChanged_ = true;
                update();
            } else {
                v = lastReceived_;
            }
            break;
        case 1:
            v = dlab ? static_cast<uint8_t>(divisor_ >> 8) : (ier_ & 0x0F);
            break;
        case 2: {
            v = iir();
            if (v == 0x02) {
                thrInterrupt_ = false;
                readChanged_ = true;
                update();
            }
            break;
        }
        case 3:
            v = lcr_;
            break;
        case 4:
            v = mcr_ & 0x1F;
            break;
        case 5: {
            v = lsrErrors_ | (receiveCount_ ? LSR_DR : 0);
            if (!thrFull_ && !stuck_) v |= LSR_THRE;
            if (!thrFull_ && !shifting_ && !stuck_) v |= LSR_TEMT;
            if (lsrErrors_) {
                lsrErrors_ = 0;
                readChanged_ = true;
                update();
            }
            break;
        }
        case 6:
            v = static_cast<uint8_t>(modemLines() | (msr_ & 0x0F));
            if (msr_) {
                msr_ = 0;
                readChanged_ = true;
                update();
            }
            break;
        case 7:
            v = chip_ == UartChip::Ns16450 ? scratch_ : 0xFF;
            break;
        default:
            break;
    }
    return v;
}

void Uart::write(uint16_t offset, uint8_t value) {
    bool dlab = lcr_ & 0x80;
    switch (offset) {
        case 0:
            if (dlab) {
                divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
                characterTime_ = computeCharacterTime();
            } else {
                thrInterrupt_ = false;
                if (stuck_) break;
                thr_ = value;
                thrFull_ = true;
                if (!shifting_) startShift();
            }
            break;
        case 1:
            if (dlab) {
                divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
                characterTime_ = computeCharacterTime();
            } else {
                bool thrieWas = ier_ & 0x02;
                ier_ = value & 0x0F;
                // Enabling the THRE interrupt with the holding register empty raises it again.
                if (!thrieWas && (ier_ & 0x02) && !thrFull_) thrInterrupt_ = true;
            }
            break;
        case 2:
            break;  // no FIFO on an 8250/16450
        case 3:
            lcr_ = value;
            characterTime_ = computeCharacterTime();
            break;
        case 4: {
            uint8_t was = mcr_;
            uint8_t linesWere = modemLines();
            mcr_ = value & 0x1F;
            // In loopback the modem outputs are the inputs: their changes set the deltas.
            noteModemChange(linesWere, modemLines());
            if (onMcr && was != mcr_) onMcr(mcr_);
            break;
        }
        case 5:
        case 6:
            break;  // read-only on a real part (factory test only)
        case 7:
            if (chip_ == UartChip::Ns16450) scratch_ = value;
            break;
        default:
            break;
    }
    update();
}

void Uart::startShift() {
    shift_ = thr_;
    thrFull_ = false;
    shifting_ = true;
    thrInterrupt_ = true;
    scheduler_.after(characterTime(), this, 0);
}

void Uart::fire(uint32_t, uint64_t) {
    shiftDone();
}

void Uart::shiftDone() {
    shifting_ = false;
    uint8_t value = shift_;
    // Data bits beyond the word length never leave the UART.
    value &= static_cast<uint8_t>(0xFF >> (3 - (lcr_ & 3)));
    if (loopback())
        receiveCharacter(value);
    else if (onTransmit)
        onTransmit(value);
    if (thrFull_) startShift();
    update();
}

void Uart::receiveCharacter(uint8_t value, uint8_t errors) {
    ++received_;
    if (receiveCount_ == receiveDepth_) {
        // The newest character overwrites the one still unread.
        unsigned last = (receiveHead_ + receiveCount_ - 1) % receiveDepth_;
        receive_[last] = value;
        lsrErrors_ |= LSR_OE;
        ++overruns_;
    } else {
        receive_[(receiveHead_ + receiveCount_) % receiveDepth_] = value;
        ++receiveCount_;
    }
    lsrErrors_ |= errors & (LSR_PE | LSR_FE | LSR_BI);
    update();
}

uint8_t Uart::modemLines() const {
    if (!loopback()) return modemInputs_;
    // DTR->DSR, RTS->CTS, OUT1->RI, OUT2->DCD
    return static_cast<uint8_t>(((mcr_ & 1) << 5) | ((mcr_ & 2) << 3) | ((mcr_ & 4) << 4) |
                                ((mcr_ & 8) << 4));
}

void Uart::noteModemChange(uint8_t was, uint8_t now) {
    uint8_t changed = was ^ now;
    uint8_t delta = 0;
    if (changed & 0x10) delta |= 0x01;                 // DCTS
    if (changed & 0x20) delta |= 0x02;                 // DDSR
    if ((was & 0x40) && !(now & 0x40)) delta |= 0x04;  // TERI: trailing edge of RI
    if (changed & 0x80) delta |= 0x08;                 // DDCD
    msr_ |= delta;
}

void Uart::setModemInputs(uint8_t lines) {
    uint8_t was = modemLines();
    modemInputs_ = lines & 0xF0;
    noteModemChange(was, modemLines());  // in loopback the far end's lines are not seen
    update();
}

}  // namespace oxal::pc
