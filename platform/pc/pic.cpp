/*
 * Handles the less frequent register work of the two interrupt controllers: command bytes, the
 * initialisation sequence and whatever involves the slave. An ICW1 command opens a sequence whose
 * later words arrive through the data port, which takes masks again once initStep_ is back at 0.
 * After a register write or a slave acknowledge, PicPair brings the cascade line and pending_ up
 * to date, in that order.
 */
#include "pc/pic.h"

#include <bit>

namespace oxal::pc {

uint8_t Pic8259::readCommand() {
    return readIsr_ ? isr_ : irr_;
}

void Pic8259::writeCommand(uint8_t value) {
    if (value & ICW1_INIT) {
        initStep_ = 2;
        expectIcw4_ = value & ICW1_ICW4;
        single_ = value & ICW1_SINGLE;
        imr_ = 0;
        isr_ = 0;
        // lines_ keeps its levels, so an input already high requests nothing until it falls and
        // rises again.
        irr_ = 0;
        readIsr_ = false;
        updateAllowed();
        return;
    }
    if (value & OCW3_SELECT) {
        if (value & OCW3_READ_REGISTER) readIsr_ = value & OCW3_READ_ISR;
        return;
    }
    // OCW2
    switch (value & OCW2_COMMAND) {
        case OCW2_EOI:
        case OCW2_ROTATE_EOI:
            // The lowest line in service is the highest; rotation is not modelled.
            isr_ &= static_cast<uint8_t>(isr_ - 1);
            break;
        case OCW2_SPECIFIC_EOI:
        case OCW2_ROTATE_SPECIFIC_EOI:
            isr_ &= static_cast<uint8_t>(~(1u << (value & OCW2_LEVEL)));
            break;
        default:
            break;
    }
    updateAllowed();
}

void Pic8259::writeInitialisation(uint8_t value) {
    switch (initStep_) {
        case 2:
            vectorBase_ = value & ICW2_VECTOR;
            // SNGL: no cascade, so no ICW3 follows.
            initStep_ = single_ ? (expectIcw4_ ? 4 : 0) : 3;
            return;
        // The value is ignored, since PicPair fixes the cascade at PIC_CASCADE_LINE.
        case 3:
            initStep_ = expectIcw4_ ? 4 : 0;
            return;
        default:
            initStep_ = 0;
            return;
    }
}

void PicPair::updateCascade(bool slaveChanged) {
    // The slave's output changes only with the slave's own state.
    if (slaveChanged) slaveOutput_ = slave_.interruptOutput();
    // Repeating an unchanged high level latches no second request.
    master_.setLine(PIC_CASCADE_LINE, slaveOutput_);
    pending_ = master_.interruptOutput();
}

void PicPair::setIrqSlow(int irq, bool level) {
    if (irq < 8)
        master_.setLine(irq, level);  // the cascade line itself: the slave drives it back
    else
        slave_.setLine(irq - 8, level);
    updateCascade(irq >= 8);
}

uint8_t PicPair::acknowledgeSlave() {
    int s = slave_.acknowledge();
    // The slave's highest request has just been taken, so its output falls; a later, higher one
    // can then give the master a fresh rising edge.
    updateCascade(true);
    return static_cast<uint8_t>(slave_.vectorBase() + s);
}

uint8_t PicPair::read(uint16_t port) {
    switch (port) {
        case PIC_MASTER_COMMAND:
            return master_.readCommand();
        case PIC_MASTER_DATA:
            return master_.readData();
        case PIC_SLAVE_COMMAND:
            return slave_.readCommand();
        default:
            return slave_.readData();
    }
}

void PicPair::writeOther(uint16_t port, uint8_t value) {
    switch (port) {
        case PIC_MASTER_COMMAND:
            master_.writeCommand(value);
            break;
        case PIC_MASTER_DATA:
            master_.writeData(value);
            break;
        case PIC_SLAVE_COMMAND:
            slave_.writeCommand(value);
            break;
        default:
            slave_.writeData(value);
            break;
    }
    if (port == PIC_MASTER_COMMAND || port == PIC_MASTER_DATA)
        masterChanged();
    else
        updateCascade(true);
}

}  // namespace oxal::pc
