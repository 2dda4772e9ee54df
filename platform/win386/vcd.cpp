// The VCD: COM ports handed over to virtual devices, their records, their owners and the
// register image it keeps of each port for every VM.
//
// The VCD watches every write a VM makes to a virtualised port and keeps it in that VM's
// register image, so the image always holds the port as the VM last programmed it. A VM that
// does not own the port is answered from its image and never reaches the UART; while the port
// has no owner, the first VM that touches it becomes the owner.
#include "uart8250.h"
#include "win386/win386.h"

namespace oxal {

uint16_t Win386::vcdVersion() const {
    return enhanced_.vcdVersion;
}

uint32_t Win386::virtualizePort(uint32_t comNumber, uint32_t flags, uint32_t clientSize,
                                uint32_t referenceData, const VcdPortProcList* procedures,
                                LINEAR* record) {
    ++virtualizeRequests_;
    ++kernelChanges_;
    ++trapLayout_;
    if (comNumber == 0 || comNumber > static_cast<uint32_t>(pc_.comPortCount()) || !procedures)
        return 0;
    int k = static_cast<int>(comNumber - 1);
    const pc::ComPortConfig& config = pc_.comPort(k);
    if (!config.present || ports_[k].virtualised) return 0;

    VcdPort& p = ports_[k];
    p.record = allocate(static_cast<uint32_t>(sizeof(VcdComRecord)) + clientSize);
    p.com = reinterpret_cast<VcdComRecord*>(map(p.record, sizeof(VcdComRecord)));
    p.procs = *procedures;
    p.base = config.base;
    p.irq = config.irq & 15;
    p.virtualised = true;
    VcdPort** list = irqPorts_[p.irq].data();
    for (VcdPort& q : ports_)
        if (q.virtualised && q.irq == p.irq) *list++ = &q;
    VcdComRecord& com = *p.com;
    com.registerImageOffset = kVcdImageOffset + kImageSize * static_cast<uint32_t>(k);
    com.comNumber = comNumber;
    com.irqNumber = static_cast<uint32_t>(p.irq);
    com.flags = flags;
    com.referenceData = referenceData;
    com.clientSize = clientSize;
    com.portBase = config.base;
    com.owner = 0;
    if (enhanced_.portIrqHandles) {
        if (!irqHandles_[p.irq]) {
            irqHandles_[p.irq] = allocate(16);
            *reinterpret_cast<uint32_t*>(map(irqHandles_[p.irq], 4)) = static_cast<uint32_t>(p.irq);
            // The services find the first handles without reading their descriptors.
            for (VpicdWindow::KnownIrq& known : vpicdWindow.irqs) {
                if (kernel_ != this || known.handle) continue;
                known = {irqHandles_[p.irq], static_cast<uint32_t>(p.irq)};
                break;
            }
        }
        p.irqHandle = irqHandles_[p.irq];
        com.irqHandle = p.irqHandle;
        virtualisedIrqs_ |= static_cast<uint16_t>(1u << p.irq);
        // Those, and the cascade line with one of them on the slave, stay unmasked at the PIC.
        maskable_ = static_cast<uint16_t>(~virtualisedIrqs_);
        if (virtualisedIrqs_ & 0xFF00)
            maskable_ &= static_cast<uint16_t>(~(1u << PIC_CASCADE_LINE));
        updatePhysicalMask();
    }
    for (uint16_t r = UART_RBR; r <= UART_MSR; ++r) {
        uint8_t cls = static_cast<uint8_t>(kComClass + 8 * k + r);
        portClass_[static_cast<uint16_t>(config.base + r)] = cls;
        ComRegister& reg = comRegisters_[cls];
        reg.read = p.procs.registers[r].read;
        reg.write = p.procs.registers[r].write;
        reg.record = p.record;
        reg.com = p.com;
        reg.comIndex = static_cast<uint8_t>(k);
        reg.noted[0] = NotedAt(r, false);
        reg.noted[1] = NotedAt(r, true);
        for (auto& vm : vms_) noteTrapping(*vm, static_cast<uint16_t>(config.base + r));
        noteWriteTrapping(static_cast<uint16_t>(config.base + r));
    }
    // Every VM starts from the port as the BIOS left it.
    const pc::Uart& uart = *pc_.uart(k);
    for (auto& vm : vms_) {
        uint8_t* image = registerImage(vm->handle, k);
        image[kImageDivisorLow] = static_cast<uint8_t>(uart.divisor());
        image[kImageDivisorHigh] = static_cast<uint8_t>(uart.divisor() >> 8);
        image[kImageIer] = uart.ier();
        image[kImageLcr] = uart.lcr();
        image[kImageMcr] = uart.mcr();
    }
    *record = p.record;
    return 1;
}

LINEAR Win386::portRecord(int comIndex) const {
    if (comIndex < 0 || comIndex >= 8 || !ports_[comIndex].virtualised) return 0;
    return ports_[comIndex].record;
}

VMHANDLE Win386::portOwner(int comIndex) const {
    if (comIndex < 0 || comIndex >= 8 || !ports_[comIndex].virtualised) return 0;
    return ports_[comIndex].com->owner;
}

void Win386::setPortOwner(int comIndex, VMHANDLE vm) {
    if (comIndex < 0 || comIndex >= 8 || !ports_[comIndex].virtualised) return;
    VcdPort& p = ports_[comIndex];
    VMHANDLE previous = p.com->owner;
    if (previous == vm) return;
    ++kernelChanges_;
    p.com->owner = vm;
    if (!p.procs.control) return;
    Ring0 ring0(*this);
    p.procs.control(p.record, VCD_Control_Set_Owner, vm, previous);
}

uint8_t Win386::vcdVirtualRead(VirtualMachine& vm, int comIndex, int reg) {
    const uint8_t* image = registerImage(vm.handle, comIndex);
    bool dlab = image[kImageLcr] & LCR_DLAB;
    switch (reg) {
        case UART_RBR:
            return dlab ? image[kImageDivisorLow] : 0x00;
        case UART_IER:
            return dlab ? image[kImageDivisorHigh] : image[kImageIer];
        case UART_IIR:
            return IIR_NO_INTERRUPT;
        case UART_LCR:
            return image[kImageLcr];
        case UART_MCR:
            return image[kImageMcr];
        case UART_LSR:
            return LSR_THRE | LSR_TEMT;  // an idle transmitter, nothing received
        default:
            return 0x00;
    }
}

}  // namespace oxal
