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

#include "machine.h"
#include "win386/win386.h"

namespace oxal {

void Win386::physicalEoi(int irq) {
    if (irq >= 8) {
        pc_.busWrite(0xA0, static_cast<uint8_t>(0x60 + (irq & 7)));
        pc_.busWrite(0x20, 0x62);
    } else {
        pc_.busWrite(0x20, static_cast<uint8_t>(0x60 + irq));
    }
}

void Win386::updatePhysicalMask() {
    const VirtualMachine& sys = *vms_[0];
    uint16_t want = static_cast<uint16_t>(sys.imr[0] | (sys.imr[1] << 8));
    want = static_cast<uint16_t>((want | reflectMasked_) & ~virtualisedIrqs_);
    if (virtualisedIrqs_ & 0xFF00) want &= static_cast<uint16_t>(~0x0004);  // the cascade
    uint16_t changed = want ^ physMask_;
    physMask_ = want;
    if (changed & 0x00FF) pc_.busWrite(0x21, static_cast<uint8_t>(want));
    if (changed & 0xFF00) pc_.busWrite(0xA1, static_cast<uint8_t>(want >> 8));
}

void Win386::hardwareInterrupt(int irq) {
    ++kernelChanges_;
    uint16_t bit = static_cast<uint16_t>(1u << irq);
    if (virtualisedIrqs_ & bit) {
        bool handled = false;
        for (VcdPort& p : ports_) {
            if (!p.virtualised || p.irq != irq || !p.procs.hardwareInterrupt) continue;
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

int Win386::deliverableIrq(const VirtualMachine& vm) const {
    // Lines in priority order, master 0 to 7 with the slave's eight in place of line 2; the
    // first line in service, or the first unmasked request, decides.
    unsigned requests = vm.deviceRequests | vm.reflected;
    unsigned direct = requests & ~unsigned{vm.imr[0]} & 0xFB;
    unsigned first = direct ? std::countr_zero(direct) : 8;
    unsigned stop = vm.isr[0] ? std::countr_zero(unsigned{vm.isr[0]}) : 8;
    if (!(vm.imr[0] & 0x04) && stop > 2 && first > 2) {
        unsigned slave = (requests >> 8) & ~unsigned{vm.imr[1]} & 0xFF;
        unsigned slaveFirst = slave ? std::countr_zero(slave) : 8;
        unsigned slaveStop = vm.isr[1] ? std::countr_zero(unsigned{vm.isr[1]}) : 8;
        if (slaveFirst < slaveStop) return 8 + static_cast<int>(slaveFirst);
        if (slaveStop < 8) return -1;
    }
    return first < stop ? static_cast<int>(first) : -1;
}

void Win386::deliver(VirtualMachine& vm, int irq) {
    uint16_t bit = static_cast<uint16_t>(1u << irq);
    if (irq < 8) {
        vm.isr[0] |= static_cast<uint8_t>(bit);
    } else {
        vm.isr[1] |= static_cast<uint8_t>(1u << (irq - 8));
        vm.isr[0] |= 0x04;
    }
    vm.reflected &= static_cast<uint16_t>(~bit);
    vm.iretPending |= bit;
    ++vm.delivered;
    ++kernelChanges_;
    uint8_t vector =
        static_cast<uint8_t>(irq < 8 ? vm.vectorBase[0] + irq : vm.vectorBase[1] + irq - 8);
    // The VM's processor pushes its flags and clears its IF; the handler's IRET puts them back.
    setVmFlag(vm, false);
    pc_.code().call(vm.vectors[vector]);
    setVmFlag(vm, true);
    vm.iretPending &= static_cast<uint16_t>(~bit);
    if (virtualisedIrqs_ & bit) {
        Ring0 ring0(*this);
        for (VcdPort& p : ports_)
            if (p.virtualised && p.irq == irq && p.procs.interruptReturn)
                p.procs.interruptReturn(p.record, p.irqHandle, vm.handle);
    }
}

uint8_t Win386::vpicdRead(VirtualMachine& vm, uint16_t port) {
    int c = (port & 0x80) ? 1 : 0;
    if (port & 1) return vm.imr[c];
    if (vm.readIsr[c]) return vm.isr[c];
    uint16_t requests = vm.deviceRequests | vm.reflected;
    uint8_t irr = static_cast<uint8_t>(requests >> (8 * c));
    if (c == 0 && (requests & 0xFF00)) irr |= 0x04;
    return irr;
}

void Win386::virtualEoi(VirtualMachine& vm, int controller, int line) {
    if (controller == 0 && line == 2) return;  // the cascade: the slave's line ended first
    int irq = controller * 8 + line;
    uint16_t bit = static_cast<uint16_t>(1u << irq);
    if (virtualisedIrqs_ & bit) {
        for (VcdPort& p : ports_)
            if (p.virtualised && p.irq == irq && p.procs.endOfInterrupt)
                p.procs.endOfInterrupt(p.record, p.irqHandle, vm.handle);
        return;
    }
    if (&vm == vms_[0].get() && (reflectMasked_ & bit)) {
        reflectMasked_ &= static_cast<uint16_t>(~bit);
        updatePhysicalMask();
    }
}

void Win386::maskChanged(VirtualMachine& vm, int irq, bool masked) {
    uint16_t bit = static_cast<uint16_t>(1u << irq);
    if (!(virtualisedIrqs_ & bit)) return;
    for (VcdPort& p : ports_)
        if (p.virtualised && p.irq == irq && p.procs.maskChange)
            p.procs.maskChange(p.record, p.irqHandle, vm.handle, masked ? 1 : 0);
}

void Win386::vpicdWrite(VirtualMachine& vm, uint16_t port, uint8_t value) {
    int c = (port & 0x80) ? 1 : 0;
    auto setMask = [&](uint8_t mask) {
        uint8_t changed = vm.imr[c] ^ mask;
        vm.imr[c] = mask;
        for (int line = 0; line < 8; ++line) {
            if (!(changed & (1u << line)) || (c == 0 && line == 2)) continue;
            maskChanged(vm, c * 8 + line, (mask >> line) & 1);
        }
        if (&vm == vms_[0].get() && changed) updatePhysicalMask();
    };
    if (port & 1) {
        switch (vm.initStep[c]) {
            case 2:
                vm.vectorBase[c] = value & 0xF8;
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
    if (value & 0x10) {  // ICW1: the controller starts over with every line unmasked
        vm.initStep[c] = 2;
        vm.expectIcw4[c] = value & 0x01;
        vm.single[c] = value & 0x02;
        vm.isr[c] = 0;
        vm.readIsr[c] = false;
        setMask(0);
        return;
    }
    if (value & 0x08) {  // OCW3
        if (value & 0x02) vm.readIsr[c] = value & 0x01;
        return;
    }
    int line = -1;
    switch (value & 0xE0) {
        case 0x20:  // non-specific EOI: the highest-priority line in service
        case 0xA0:
            for (int n = 0; n < 8; ++n) {
                if (vm.isr[c] & (1u << n)) {
                    line = n;
                    break;
                }
            }
            break;
        case 0x60:  // specific EOI
        case 0xE0:
            if (vm.isr[c] & (1u << (value & 7))) line = value & 7;
            break;
        default:
            break;
    }
    if (line < 0) return;
    vm.isr[c] &= static_cast<uint8_t>(~(1u << line));
    virtualEoi(vm, c, line);
}

// --- Services ---

int Win386::irqOf(IRQHANDLE handle) {
    if (!handle) return -1;
    return static_cast<int>(*reinterpret_cast<uint32_t*>(map(handle, 4)) & 15);
}

void Win386::setIntRequest(IRQHANDLE irq, VMHANDLE handle) {
    ++kernelChanges_;
    int n = irqOf(irq);
    VirtualMachine* v = findVm(handle);
    if (n < 0 || !v) return;
    v->deviceRequests |= static_cast<uint16_t>(1u << n);
}

void Win386::clearIntRequest(IRQHANDLE irq, VMHANDLE handle) {
    ++kernelChanges_;
    int n = irqOf(irq);
    VirtualMachine* v = findVm(handle);
    if (n < 0 || !v) return;
    v->deviceRequests &= static_cast<uint16_t>(~(1u << n));
}

void Win386::physEoi(IRQHANDLE irq) {
    int n = irqOf(irq);
    if (n >= 0) physicalEoi(n);
}

uint32_t Win386::getCompleteStatus(IRQHANDLE irq, VMHANDLE handle) {
    int n = irqOf(irq);
    VirtualMachine* v = findVm(handle);
    if (n < 0 || !v) return 0;
    int c = n >> 3, line = n & 7;
    uint32_t status = 0;
    if (v->isr[c] & (1u << line)) status |= VPICD_Stat_In_Service;
    if (v->imr[c] & (1u << line)) status |= VPICD_Stat_Virt_Mask;
    if (v->deviceRequests & (1u << n)) status |= VPICD_Stat_Virt_Dev_Req;
    return status;
}

uint32_t Win386::getStatus(IRQHANDLE irq, VMHANDLE handle) {
    int n = irqOf(irq);
    VirtualMachine* v = findVm(handle);
    if (n < 0 || !v) return 0;
    return (v->iretPending & (1u << n)) ? VPICD_Stat_IRET_Pending : 0;
}

}  // namespace oxal
