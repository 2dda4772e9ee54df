// The VPICD: the real PIC belongs to ring 0; every VM has a virtual PIC of its own.
//
// An IRQ that the VCD has virtualised for a port goes to the VCD, which calls the port's
// device. Every other IRQ is reflected into the System VM: the VPICD masks it at the real PIC,
// ends it there at once, and requests it in the VM; when the VM ends it at its virtual PIC, the
// VPICD unmasks it again. So a VM that keeps its interrupts off for long holds up only its own
// interrupts, never ring 0's.
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "win386/win386.h"

namespace oxal {

// A master line's is one write, with nothing kept across it; a slave line's out of line.
void Win386::physicalEoi(int irq) {
    if (irq >= 8) [[unlikely]]
        return slavePhysicalEoi(irq);
    picWrite(PIC_MASTER_COMMAND, static_cast<uint8_t>(OCW2_SPECIFIC_EOI + irq));
}

void Win386::slavePhysicalEoi(int irq) {
    picWrite(PIC_SLAVE_COMMAND, static_cast<uint8_t>(OCW2_SPECIFIC_EOI + (irq & 7)));
    picWrite(PIC_MASTER_COMMAND, OCW2_SPECIFIC_EOI | PIC_CASCADE_LINE);
}

void Win386::updatePhysicalMask() {
    const VirtualMachine& sys = *vms_[0];
    uint16_t want = static_cast<uint16_t>(sys.imr[0] | (sys.imr[1] << 8));
    want = static_cast<uint16_t>((want | reflectMasked_) & maskable_);
    uint16_t changed = want ^ physMask_;
    physMask_ = want;
    // Usually the master's alone, a reflected line masked or unmasked: one write, and nothing
    // to keep across it.
    if (changed & 0xFF00) [[unlikely]]
        return writeBothMasks(changed, want);
    if (changed) picWrite(PIC_MASTER_DATA, static_cast<uint8_t>(want));
}

void Win386::writeBothMasks(uint16_t changed, uint16_t want) {
    if (changed & 0x00FF) picWrite(PIC_MASTER_DATA, static_cast<uint8_t>(want));
    picWrite(PIC_SLAVE_DATA, static_cast<uint8_t>(want >> 8));
}

inline void Win386::hardwareInterrupt(int irq) {
    ++kernelChanges_;
    uint16_t bit = static_cast<uint16_t>(1u << irq);
    if (virtualisedIrqs_ & bit) {
        bool handled = false;
        for (VcdPort* const* q = irqPorts_[irq].data(); *q; ++q) {
            VcdPort& p = **q;
            if (!p.procs.hardwareInterrupt) continue;
            if (p.procs.hardwareInterrupt(p.record) == IRQ_HANDLED) handled = true;
        }
        // No port's device claimed it: end it here so the line can request again.
        if (!handled) physicalEoi(irq);
        return;
    }
    reflectMasked_ |= bit;
    updatePhysicalMask();
    physicalEoi(irq);
    vms_[0]->reflected |= bit;
}

inline int Win386::deliverableIrq(const VirtualMachine& vm) const {
    // Lines in priority order, master 0 to 7 with the slave's eight in place of line 2; the
    // first line in service, or the first unmasked request, decides.
    unsigned asking = (vm.deviceRequests | vm.reflected) & ~(vm.imr[0] | (vm.imr[1] << 8));
    unsigned isr = vm.isr[0] | (vm.isr[1] << 8);
    // The usual case: nothing in service and no slave line asking, so the first request wins.
    if (!(isr | (asking & 0xFF00))) [[likely]] {
        unsigned direct = asking & 0xFF & ~(1u << PIC_CASCADE_LINE);
        return direct ? std::countr_zero(direct) : -1;
    }
    return nestedDeliverableIrq(vm);
}

int Win386::nestedDeliverableIrq(const VirtualMachine& vm) const {
    unsigned requests = vm.deviceRequests | vm.reflected;
    constexpr unsigned kCascade = 1u << PIC_CASCADE_LINE;
    unsigned direct = requests & ~unsigned{vm.imr[0]} & 0xFF & ~kCascade;
    unsigned first = direct ? std::countr_zero(direct) : 8;
    unsigned stop = vm.isr[0] ? std::countr_zero(unsigned{vm.isr[0]}) : 8;
    if (!(vm.imr[0] & kCascade) && stop > PIC_CASCADE_LINE && first > PIC_CASCADE_LINE) {
        unsigned slave = (requests >> 8) & ~unsigned{vm.imr[1]} & 0xFF;
        unsigned slaveFirst = slave ? std::countr_zero(slave) : 8;
        unsigned slaveStop = vm.isr[1] ? std::countr_zero(unsigned{vm.isr[1]}) : 8;
        if (slaveFirst < slaveStop) return 8 + static_cast<int>(slaveFirst);
        if (slaveStop < 8) return -1;
    }
    return first < stop ? static_cast<int>(first) : -1;
}

// Forced inline into the boundary's loop, its only caller: the hop is paid for every virtual
// interrupt. The boundary runs outside ring 0, so the interrupt return enters it as a trap does.
[[gnu::always_inline]] inline void Win386::deliver(VirtualMachine& vm, int irq) {
    uint16_t bit = static_cast<uint16_t>(1u << irq);
    if (irq < 8) {
        vm.isr[0] |= static_cast<uint8_t>(bit);
    } else {
        vm.isr[1] |= static_cast<uint8_t>(1u << (irq - 8));
        vm.isr[0] |= 1u << PIC_CASCADE_LINE;
    }
    vm.reflected &= static_cast<uint16_t>(~bit);
    vm.iretPending |= bit;
    ++kernelChanges_;  // for the delivery and both changes of the VM's flag
    ++vm.delivered;
    uint8_t vector =
        static_cast<uint8_t>(irq < 8 ? vm.vectorBase[0] + irq : vm.vectorBase[1] + irq - 8);
    // The VM's processor pushes its flags and clears its IF, which the boundary found set; the
    // handler's IRET puts them back.
    vm.interruptFlag = false;
    if (flagHeard(vm)) [[unlikely]]
        onInterruptFlag_(false);
    pc_.code().call(vm.vectors[vector]);
    if (!vm.interruptFlag) {
        vm.interruptFlag = true;
        if (flagHeard(vm)) [[unlikely]]
            onInterruptFlag_(true);
    }
    vm.iretPending &= static_cast<uint16_t>(~bit);
    if (virtualisedIrqs_ & bit) {
        TrapToRing0 ring0(*this);
        for (VcdPort* const* q = irqPorts_[irq].data(); *q; ++q) {
            VcdPort& p = **q;
            if (p.procs.interruptReturn) p.procs.interruptReturn(p.record, p.irqHandle, vm.handle);
        }
    }
}

// One physical interrupt: the INTA cycle, then its handler in ring 0 with the real flag clear.
// The VPICD dispatches by IRQ, so the acknowledge answers the line rather than its vector.
// `EnterRing0` is Ring0, or TrapToRing0 where the interrupt comes at a VM's boundary.
template <class EnterRing0>
[[gnu::always_inline]] inline void Win386::takePhysicalInterrupt() {
    int irq = pc_.pic().acknowledgeIrq();
    pc_.setInterruptFlag(false);
    {
        EnterRing0 ring0(*this);
        hardwareInterrupt(irq);
    }
    pc_.setInterruptFlag(true);
}

void Win386::takeDuePhysicalInterrupts() {
    while (pc_.interruptFlag() && pc_.pic().interruptPending()) takePhysicalInterrupt<Ring0>();
}

// Every real interrupt first, then the VM's virtual ones in turn; a handler may raise more of
// either, so each round starts over.
[[gnu::always_inline]] inline void Win386::boundaryRounds(VirtualMachine& vm) {
    for (;;) {
        if (pc_.pic().interruptPending() && pc_.interruptFlag()) {
            takePhysicalInterrupt<TrapToRing0>();
            continue;
        }
        if (!vm.interruptFlag || !(vm.deviceRequests | vm.reflected)) return;
        int irq = deliverableIrq(vm);
        if (irq < 0) return;
        deliver(vm, irq);
    }
}

void Win386::vmBoundaryDue(VirtualMachine& vm) {
    boundaryRounds(vm);
}

// Most boundaries that find something to do come while the machine idles, where the UART's
// interrupt arrives between events: there the rounds run inside the idle loop, whose frame
// already holds what they keep across the handlers.
bool Win386::idle(pc::Nanoseconds until, bool (*stop)(void*), void* context) {
    return IdleLoop(
        pc_.scheduler(), until, stop, context, [this]() __attribute__((always_inline)) {
            if (inRing0()) [[unlikely]]
                return takePhysicalInterrupts();
            VirtualMachine& vm = *current_;
            if (boundaryDue(vm)) [[unlikely]]
                boundaryRounds(vm);
        });
}

uint8_t Win386::vpicdRead(VirtualMachine& vm, uint16_t port) {
    int c = (port & 0x80) ? 1 : 0;
    if (port & 1) return vm.imr[c];
    if (vm.readIsr[c]) return vm.isr[c];
    uint16_t requests = vm.deviceRequests | vm.reflected;
    uint8_t irr = static_cast<uint8_t>(requests >> (8 * c));
    if (c == 0 && (requests & 0xFF00)) irr |= 1u << PIC_CASCADE_LINE;
    return irr;
}

void Win386::maskChanged(VirtualMachine& vm, int irq, bool masked) {
    uint16_t bit = static_cast<uint16_t>(1u << irq);
    if (!(virtualisedIrqs_ & bit)) return;
    for (VcdPort& p : ports_)
        if (p.virtualised && p.irq == irq && p.procs.maskChange)
            p.procs.maskChange(p.record, p.irqHandle, vm.handle, masked ? 1 : 0);
}

void Win386::vpicdProgram(VirtualMachine& vm, uint16_t port, uint8_t value) {
    int c = (port & 0x80) ? 1 : 0;
    auto setMask = [&](uint8_t mask) {
        uint8_t changed = vm.imr[c] ^ mask;
        vm.imr[c] = mask;
        for (int line = 0; line < 8; ++line) {
            if (!(changed & (1u << line)) || (c == 0 && line == PIC_CASCADE_LINE)) continue;
            maskChanged(vm, c * 8 + line, (mask >> line) & 1);
        }
        if (&vm == vms_[0].get() && changed) updatePhysicalMask();
    };
    if (port & 1) {
        switch (vm.initStep[c]) {
            case 2:
                vm.vectorBase[c] = value & ICW2_VECTOR;
                // SNGL: no cascade, so no ICW3 follows.
                vm.initStep[c] = vm.single[c] ? (vm.expectIcw4[c] ? 4 : 0) : 3;
                return;
            case 3:
                vm.initStep[c] = vm.expectIcw4[c] ? 4 : 0;
                return;
            case 4:
                vm.initStep[c] = 0;
                return;
            default:
                setMask(value);
                return;
        }
    }
    if (value & ICW1_INIT) {  // the controller starts over with every line unmasked
        vm.initStep[c] = 2;
        vm.expectIcw4[c] = value & ICW1_ICW4;
        vm.single[c] = value & ICW1_SINGLE;
        vm.isr[c] = 0;
        vm.readIsr[c] = false;
        setMask(0);
        return;
    }
    // OCW3
    if (value & OCW3_READ_REGISTER) vm.readIsr[c] = value & OCW3_READ_ISR;
}

void Win386::vpicdWriteOther(VirtualMachine& vm, uint16_t port, uint8_t value) {
    // The masks, an initialisation and OCW3 out of line.
    if ((port & 1) || (value & (ICW1_INIT | OCW3_SELECT))) [[unlikely]] {
        vpicdProgram(vm, port, value);
        return;
    }
    int c = (port >> 7) & 1;
    unsigned isr = vm.isr[c];
    // Bit 5 asks for an EOI and bit 6 names its line; a rotation changes nothing here.
    unsigned line;
    if ((value & OCW2_SPECIFIC_EOI) == OCW2_SPECIFIC_EOI) {
        line = value & OCW2_LEVEL;
        if (!((isr >> line) & 1)) return;
    } else if ((value & OCW2_SPECIFIC_EOI) == OCW2_EOI && isr) {
        line = static_cast<unsigned>(std::countr_zero(isr));
    } else {
        return;
    }
    vm.isr[c] = static_cast<uint8_t>(isr & ~(1u << line));
    virtualEoi(vm, c, static_cast<int>(line));
}

}  // namespace oxal
