// The virtual UART: what the VM reads and writes at the port's seven registers while we trap
// them. Received bytes and line status come from what HardwareInterrupt took in, the interrupt
// identification from PendingInterrupts; transmitted bytes and the line settings reach the real
// UART, whose receive interrupt (IER bit 0, and OUT2 to the PIC) we keep on whatever the VM
// writes. Every routine holds interrupts off while it works on ComDataExtension, so each virtual
// register access is atomic against HardwareInterrupt.
//
// A routine that changes a condition, its enable, OUT2 or the divisor latch ends by bringing
// the virtual request up to date, as the interrupt line of a UART follows its conditions at
// once: a byte taken in here, or one the VM's write makes due, is requested now, and a request
// whose conditions the VM has all served is withdrawn.
#include "oxalvxd.h"

// Indexed by PendingInterrupts AND IerShadow: line status, then received data, then
// transmitter empty, then modem status, as an 8250 ranks them.
const uint8_t IirPriorityTable[16] = {
    IIR_NO_INTERRUPT, IIR_RECEIVED_DATA, IIR_THR_EMPTY,   IIR_RECEIVED_DATA,
    IIR_LINE_STATUS,  IIR_LINE_STATUS,   IIR_LINE_STATUS, IIR_LINE_STATUS,
    IIR_MODEM_STATUS, IIR_RECEIVED_DATA, IIR_THR_EMPTY,   IIR_RECEIVED_DATA,
    IIR_LINE_STATUS,  IIR_LINE_STATUS,   IIR_LINE_STATUS, IIR_LINE_STATUS};

static bool DivisorLatch(const ComDataExtension& x) {
    return x.LcrShadow & LCR_DLAB;
}

uint8_t InData(LINEAR record, VMHANDLE, uint16_t port) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    uint8_t value;
    if (DivisorLatch(x)) {
        value = InPortByte(port);
    } else {
        value = x.VirtualRbr;
        // The byte's errors show in the LSR read that follows this one.
        if ((x.VirtualLsr & LSR_DR) && x.RbrErrors) {
            x.VirtualLsr |= x.RbrErrors;
            x.PendingInterrupts |= IER_LINE_STATUS;
        }
        x.RbrErrors = 0;
        x.VirtualLsr &= static_cast<uint8_t>(~LSR_DR);
        x.PendingInterrupts &= static_cast<uint8_t>(~IER_RECEIVED_DATA);
        DeliverFromRing(Port(record));
        UpdateVirtualRequest(Port(record));
    }
    LeaveCritical(flags);
    return value;
}

void OutData(LINEAR record, VMHANDLE, uint16_t port, uint8_t value) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    if (!DivisorLatch(x)) x.PendingInterrupts &= static_cast<uint8_t>(~IER_THR_EMPTY);
    OutPortByte(port, value);
    UpdateVirtualRequest(Port(record));
    LeaveCritical(flags);
}

uint8_t InIer(LINEAR record, VMHANDLE, uint16_t port) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    uint8_t value = DivisorLatch(x) ? InPortByte(port) : x.IerShadow;
    LeaveCritical(flags);
    return value;
}

void OutIer(LINEAR record, VMHANDLE, uint16_t port, uint8_t value) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    if (DivisorLatch(x)) {
        OutPortByte(port, value);
    } else {
        uint8_t previous = x.IerShadow;
        x.IerShadow = value;
        OutPortByte(port, previous);
        IoRecoveryDelay();
        OutPortByte(port, static_cast<uint8_t>(value | IER_RECEIVED_DATA));  // always on
        UpdateVirtualRequest(Port(record));
    }
    LeaveCritical(flags);
}

uint8_t InIir(LINEAR record, VMHANDLE, uint16_t) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    uint8_t value = IirPriorityTable[x.PendingInterrupts & x.IerShadow & IER_MASK];
    if (value == IIR_THR_EMPTY) {
        x.PendingInterrupts &= static_cast<uint8_t>(~IER_THR_EMPTY);
        UpdateVirtualRequest(Port(record));
    }
    LeaveCritical(flags);
    return value;
}

void OutFcr(LINEAR, VMHANDLE, uint16_t, uint8_t) {
    // The VM sees a UART without FIFOs; the real one's FIFO control is never written.
}

uint8_t InLcr(LINEAR record, VMHANDLE, uint16_t) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    uint8_t value = x.LcrShadow;
    LeaveCritical(flags);
    return value;
}

void OutLcr(LINEAR record, VMHANDLE, uint16_t port, uint8_t value) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    x.LcrShadow = value;
    UpdateVirtualRequest(Port(record));
    LeaveCritical(flags);
    OutPortByte(port, value);
}

uint8_t InMcr(LINEAR record, VMHANDLE, uint16_t) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    uint8_t value = x.McrShadow;
    LeaveCritical(flags);
    return value;
}

void OutMcr(LINEAR record, VMHANDLE, uint16_t port, uint8_t value) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    uint8_t previous = x.McrShadow;
    x.McrShadow = value;
    OutPortByte(port, previous);
    IoRecoveryDelay();
    OutPortByte(port, static_cast<uint8_t>(value | MCR_OUT2));  // always on
    // DTR dropped: whatever the VM has not read is thrown away.
    if (!(value & MCR_DTR)) ResetRing(Port(record));
    UpdateVirtualRequest(Port(record));
    LeaveCritical(flags);
}

uint8_t InLsr(LINEAR record, VMHANDLE, uint16_t port) {
    PortRecord* p = Port(record);
    ComDataExtension& x = p->ext;
    uint16_t flags = EnterCritical();
    uint8_t uart = InPortByte(port);
    if (uart & LSR_RECEIVE) {
        // The driver's transmit poll takes in the byte the UART holds before HardwareInterrupt
        // has served it, and the UART's interrupt goes with the byte: the request for the VM is
        // made here (at the end). A hold-off window exists only inside HardwareInterrupt, so
        // none stays open after this.
        ReceiveEvent(p, static_cast<uint8_t>(uart & LSR_RECEIVE));
        x.HoldOffCounter = -1;
        x.HoldOffFlags &= static_cast<uint8_t>(~HOLD_OFF_END_SEEN);
        uart &= LSR_TRANSMIT;  // the transmitter bits stay the UART's
    }
    uint8_t value = static_cast<uint8_t>(uart | x.VirtualLsr);
    x.VirtualLsr &= LSR_DR;
    x.PendingInterrupts &= static_cast<uint8_t>(~IER_LINE_STATUS);
    UpdateVirtualRequest(p);
    LeaveCritical(flags);
    return value;
}

void OutLsr(LINEAR record, VMHANDLE, uint16_t, uint8_t value) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    x.VirtualLsr = value & LSR_RECEIVE;
    x.PendingInterrupts &= static_cast<uint8_t>(~(IER_RECEIVED_DATA | IER_LINE_STATUS));
    if (value & LSR_DR) x.PendingInterrupts |= IER_RECEIVED_DATA;
    if (value & LSR_ERRORS) x.PendingInterrupts |= IER_LINE_STATUS;
    UpdateVirtualRequest(Port(record));
    LeaveCritical(flags);
}

uint8_t InMsr(LINEAR record, VMHANDLE, uint16_t port) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    uint8_t value = static_cast<uint8_t>(InPortByte(port) | x.MsrDelta);
    x.MsrDelta = 0;
    x.PendingInterrupts &= static_cast<uint8_t>(~IER_MODEM_STATUS);
    UpdateVirtualRequest(Port(record));
    LeaveCritical(flags);
    return value;
}

void OutMsr(LINEAR record, VMHANDLE, uint16_t port, uint8_t value) {
    ComDataExtension& x = Port(record)->ext;
    uint16_t flags = EnterCritical();
    OutPortByte(port, value);
    x.MsrDelta = 0;
    LeaveCritical(flags);
}
