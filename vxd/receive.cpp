// Receive buffering and interrupt virtualisation: the real UART's interrupt, the ring of bytes
// the VM has not yet read, the System Exclusive hold-off, and the virtual IRQ in the owner VM.
#include "oxalvxd.h"

// --- The real interrupt ---

static void ModemStatusEvent(PortRecord* p) {
    uint16_t base = static_cast<uint16_t>(p->com.portBase);
    // The change bits gather until the VM reads MSR, as the UART's own do: a second change
    // before that read does not hide the first.
    p->ext.MsrDelta |=
        static_cast<uint8_t>(InPortByte(static_cast<uint16_t>(base + UART_MSR)) & MSR_DELTAS);
    p->ext.PendingInterrupts |= IER_MODEM_STATUS;
}

static void TransmitEmptyEvent(PortRecord* p) {
    p->ext.PendingInterrupts |= IER_THR_EMPTY;
}

static void ReceiveDataEvent(PortRecord* p) {
    uint16_t base = static_cast<uint16_t>(p->com.portBase);
    uint8_t status =
        static_cast<uint8_t>(InPortByte(static_cast<uint16_t>(base + UART_LSR)) & LSR_RECEIVE);
    if (status) ReceiveEvent(p, status);
}

// Chosen by IIR bits 1-2: modem status, transmitter empty, received data, line status.
static void (*const InterruptDispatch[4])(PortRecord*) = {ModemStatusEvent, TransmitEmptyEvent,
                                                          ReceiveDataEvent, ReceiveDataEvent};

uint32_t HardwareInterrupt(LINEAR record) {
    PortRecord* p = Port(record);
    ComDataExtension& x = p->ext;
    x.HoldOffCounter = -1;
    x.HoldOffFlags &= static_cast<uint8_t>(~HOLD_OFF_END_SEEN);
    uint8_t iir = InPortByte(static_cast<uint16_t>(p->com.portBase + UART_IIR));
    if (iir & IIR_NO_INTERRUPT) return IRQ_NOT_MINE;
    for (;;) {
        InterruptDispatch[(iir >> 1) & 3](p);
        // Idle polls: one when no window is open; during a System Exclusive stream, until a
        // whole window has passed without a byte. Every idle poll counts the window down.
        uint32_t polls = x.HoldOffCounter < 0 ? 1 : static_cast<uint32_t>(x.HoldOffCounter) + 1;
        uint32_t reads = 0;
        iir = PollPortByte(static_cast<uint16_t>(p->com.portBase + UART_IIR), IIR_NO_INTERRUPT, 0,
                           0, polls, &reads);
        if (iir & IIR_NO_INTERRUPT) {
            x.HoldOffCounter -= static_cast<int32_t>(reads);
            VPICD_Phys_EOI(p->com.irqHandle);
            DeliverFromRing(p);
            RequestVirtualInterrupt(record, p->com.irqHandle, p->com.owner);
            return IRQ_HANDLED;
        }
        x.HoldOffCounter -= static_cast<int32_t>(reads - 1);  // the last read found work
    }
}

// Whether a byte ends the System Exclusive message in progress: its End of Exclusive, or any
// other status but a real-time one, which MIDI lets end it as well. A new 0xF0 ends it and
// starts the next, which the window goes on holding off.
static bool EndsSystemExclusive(uint8_t byte) {
    return byte >= 0x80 && byte < 0xF8 && byte != 0xF0;
}

// The received byte from the UART's data register. While the VM has the divisor latch open
// there, base + 0 is the latch: read as it is, the byte would stay in the receiver, its
// interrupt would never end, and the latch would be taken for data. So the latch is closed for
// the read and the VM's LCR put back after it.
static uint8_t ReadReceiver(PortRecord* p) {
    ComDataExtension& x = p->ext;
    uint16_t base = static_cast<uint16_t>(p->com.portBase);
    uint16_t rbr = static_cast<uint16_t>(base + UART_RBR);
    if (!x.ShadowsStale && !(x.LcrShadow & LCR_DLAB)) return InPortByte(rbr);
    uint16_t lcrPort = static_cast<uint16_t>(base + UART_LCR);
    uint8_t lcr = InPortByte(lcrPort);
    if (!(lcr & LCR_DLAB)) return InPortByte(rbr);
    OutPortByte(lcrPort, static_cast<uint8_t>(lcr & ~LCR_DLAB));
    uint8_t byte = InPortByte(rbr);
    OutPortByte(lcrPort, lcr);
    return byte;
}

void ReceiveEvent(PortRecord* p, uint8_t status) {
    ComDataExtension& x = p->ext;
    uint8_t byte = status;  // a status-only entry carries its status in both halves
    if (status & LSR_DR) {
        byte = ReadReceiver(p);
        if (x.HoldOffCounter >= 0) {
            if (!(x.HoldOffFlags & HOLD_OFF_END_SEEN)) {
                // Ended by a status rather than 0xF7, the message would otherwise keep the
                // window open for as long as anything arrives within it. A real-time byte may
                // come inside the message but is no part of it, so it restarts nothing: a clock
                // that runs on after a message that never ends does not hold the window open.
                if (EndsSystemExclusive(byte)) x.HoldOffFlags |= HOLD_OFF_END_SEEN;
                status |= LSR_HOLD_OFF_MARK;
                if (byte < 0xF8) x.HoldOffCounter = static_cast<int32_t>(x.HoldOffPollCount);
            } else if (byte == 0xF0) {
                x.HoldOffCounter = static_cast<int32_t>(x.HoldOffPollCount);
            }
        } else if (byte == 0xF0) {
            x.HoldOffCounter = static_cast<int32_t>(x.HoldOffPollCount);
        }
    }
    if (!(x.VirtualLsr & LSR_DR)) {
        if (!(status & LSR_DR)) {
            x.VirtualLsr |= status;
            return;
        }
        status |= x.RingOverrun;
        x.RingOverrun = 0;
        x.VirtualLsr |= static_cast<uint8_t>(status & ~LSR_ERRORS);
        x.RbrErrors = status & LSR_ERRORS;
        x.VirtualRbr = byte;
        if (!(x.VirtualLsr & LSR_HOLD_OFF_MARK)) x.PendingInterrupts |= IER_RECEIVED_DATA;
        return;
    }
    if (x.RingCount == x.RingCapacity) {
        // Full: what does not fit is what is lost, and the entries waiting keep their order.
        // The next byte taken in carries the overrun, as a 16450 reports it with the byte that
        // follows the loss.
        x.RingOverrun |= status & LSR_ERRORS;
        if (status & LSR_DR) {
            x.RingOverrun |= LSR_OE;
            ++x.RingLostCount;
        }
        return;
    }
    if (status & LSR_DR) {
        status |= x.RingOverrun;
        x.RingOverrun = 0;
    }
    x.RingEntries[x.RingWriteIndex] = static_cast<uint16_t>((status << 8) | byte);
    ++x.RingCount;
    if (++x.RingWriteIndex == x.RingCapacity) x.RingWriteIndex = 0;
}

void DeliverFromRing(PortRecord* p) {
    ComDataExtension& x = p->ext;
    if (x.RingCount == 0 || (x.VirtualLsr & LSR_DR)) return;
    for (;;) {
        uint16_t entry = x.RingEntries[x.RingReadIndex];
        --x.RingCount;
        if (++x.RingReadIndex == x.RingCapacity) x.RingReadIndex = 0;
        uint8_t status = static_cast<uint8_t>(entry >> 8);
        if (status & LSR_DR) {
            // The byte's errors wait for its data read (InData).
            x.VirtualLsr = static_cast<uint8_t>((x.VirtualLsr | LSR_DR) & ~LSR_HOLD_OFF_MARK);
            x.RbrErrors = status & LSR_ERRORS;
            x.VirtualRbr = static_cast<uint8_t>(entry);
            if (!(status & LSR_HOLD_OFF_MARK)) x.PendingInterrupts |= IER_RECEIVED_DATA;
            // Errors of status-only entries merged on the way raise the line status now.
            if (x.VirtualLsr & LSR_ERRORS) x.PendingInterrupts |= IER_LINE_STATUS;
            return;
        }
        // Status-only entries merge into VirtualLsr until a byte comes up.
        x.VirtualLsr |= status;
        if (x.RingCount == 0) {
            if (x.VirtualLsr & LSR_ERRORS) x.PendingInterrupts |= IER_LINE_STATUS;
            return;
        }
    }
}

void ResetRing(PortRecord* p) {
    ComDataExtension& x = p->ext;
    x.RingCount = 0;
    x.RingWriteIndex = 0;
    x.RingReadIndex = 0;
    x.VirtualLsr &= static_cast<uint8_t>(~LSR_DR);
    x.PendingInterrupts &= static_cast<uint8_t>(~IER_RECEIVED_DATA);
    // Dropped on purpose: nothing of it is reported with the bytes that follow.
    x.RbrErrors = 0;
    x.RingOverrun = 0;
}

// --- The virtual interrupt ---

void UpdateVirtualRequest(PortRecord* p) {
    ComDataExtension& x = p->ext;
    // A byte still waiting for the VM asks again, marked or not: the VM's handler takes at
    // most 64 bytes an interrupt, and the marked bytes of a long System Exclusive message
    // would otherwise wait for unrelated input.
    if (x.VirtualLsr & LSR_DR) x.PendingInterrupts |= IER_RECEIVED_DATA;
    VMHANDLE owner = p->com.owner;
    IRQHANDLE irq = p->com.irqHandle;
    if (irq == 0 || owner == 0) return;
    if ((x.PendingInterrupts & x.IerShadow) != 0 && !(x.LcrShadow & LCR_DLAB) &&
        (x.McrShadow & MCR_OUT2)) {
        // Inside the handler of an earlier virtual interrupt the interrupt return asks again.
        if (!(VPICD_Get_Status(irq, owner) & VPICD_Stat_IRET_Pending))
            VPICD_Set_Int_Request(irq, owner);
    } else if (VPICD_Get_Complete_Status(irq, owner) & VPICD_Stat_Virt_Dev_Req) {
        // Nothing the VM would take is left: the request goes, as the interrupt line of a UART
        // falls once its last condition has been served.
        VPICD_Clear_Int_Request(irq, owner);
    }
}

void RequestVirtualInterrupt(LINEAR record, IRQHANDLE, VMHANDLE) {
    uint16_t flags = EnterCritical();
    UpdateVirtualRequest(Port(record));
    LeaveCritical(flags);
}

void VirtualEoi(LINEAR record, IRQHANDLE irq, VMHANDLE vm) {
    // Usually the handler's reads have withdrawn the request already.
    if (!(VPICD_Get_Complete_Status(irq, vm) & VPICD_Stat_Virt_Dev_Req)) [[likely]]
        return;
    VPICD_Clear_Int_Request(irq, vm);
    // An EOI made after the handler's return comes when its interrupt return has already asked
    // again: what still waits for the owner is asked for once more, or it would wait for the
    // next byte on the line. Inside the handler the interrupt-return guard holds it back.
    if (VPICD_Get_Status(irq, vm) & VPICD_Stat_IRET_Pending) return;
    PortRecord* p = Port(record);
    if (vm == p->com.owner && (p->ext.PendingInterrupts & p->ext.IerShadow))
        RequestVirtualInterrupt(record, irq, vm);
}

void StartTrapping(PortRecord* p, VMHANDLE vm) {
    uint16_t base = static_cast<uint16_t>(p->com.portBase);
    for (uint16_t r = UART_RBR; r <= UART_MSR; ++r)
        Enable_Local_Trapping(vm, static_cast<uint16_t>(base + r));
}

void StopTrapping(PortRecord* p, VMHANDLE vm) {
    uint16_t base = static_cast<uint16_t>(p->com.portBase);
    for (uint16_t r = UART_RBR; r <= UART_MSR; ++r)
        Disable_Local_Trapping(vm, static_cast<uint16_t>(base + r));
    // The owner now writes the UART past the shadows.
    if (vm == p->com.owner) p->ext.ShadowsStale = 1;
}

void MaskChange(LINEAR record, IRQHANDLE irq, VMHANDLE vm, uint32_t masking) {
    PortRecord* p = Port(record);
    ComDataExtension& x = p->ext;
    uint16_t base = static_cast<uint16_t>(p->com.portBase);
    // Only the owner's accesses are ours to trap. Another VM's stay with the VCD, which answers
    // them from that VM's saved registers: trapped here, they would read the owner's bytes and
    // write its UART.
    if (vm != p->com.owner) return;
    uint16_t flags = EnterCritical();
    if (!masking) {
        // The shadows start from what the VM wrote to the UART while we did not trap it. Masked
        // inside its handler, the VM was trapped throughout and they are current; the UART holds
        // our forced bits, which the VM never wrote.
        if (x.ShadowsStale) {
            x.IerShadow = InPortByte(static_cast<uint16_t>(base + UART_IER));
            IoRecoveryDelay();
            uint16_t lcrPort = static_cast<uint16_t>(base + UART_LCR);
            x.LcrShadow = InPortByte(lcrPort);
            if (x.LcrShadow & LCR_DLAB) {
                // Left open by the VM, the divisor latch answered for IER: read it closed.
                OutPortByte(lcrPort, static_cast<uint8_t>(x.LcrShadow & ~LCR_DLAB));
                x.IerShadow = InPortByte(static_cast<uint16_t>(base + UART_IER));
                OutPortByte(lcrPort, x.LcrShadow);
            }
            IoRecoveryDelay();
            x.McrShadow = InPortByte(static_cast<uint16_t>(base + UART_MCR));
            x.ShadowsStale = 0;
        }
        StartTrapping(p, vm);
        UpdateVirtualRequest(p);
    } else if (!(VPICD_Get_Complete_Status(irq, vm) & VPICD_Stat_In_Service)) {
        // Masked inside its handler, the VM still has the handler's accesses to make.
        StopTrapping(p, vm);
    }
    LeaveCritical(flags);
}

// The owner's LCR, IER and MCR into the UART as its trapped writes leave them, with the bits
// that keep the receive interrupt on: the UART then holds what the shadows say. IER is written
// with the divisor latch closed.
static void RestoreReceiveInterrupt(PortRecord* p) {
    ComDataExtension& x = p->ext;
    uint16_t base = static_cast<uint16_t>(p->com.portBase);
    uint16_t lcrPort = static_cast<uint16_t>(base + UART_LCR);
    OutPortByte(lcrPort, static_cast<uint8_t>(x.LcrShadow & ~LCR_DLAB));
    OutPortByte(static_cast<uint16_t>(base + UART_IER),
                static_cast<uint8_t>(x.IerShadow | IER_RECEIVED_DATA));
    if (x.LcrShadow & LCR_DLAB) OutPortByte(lcrPort, x.LcrShadow);
    IoRecoveryDelay();
    OutPortByte(static_cast<uint16_t>(base + UART_MCR),
                static_cast<uint8_t>(x.McrShadow | MCR_OUT2));
    x.ShadowsStale = 0;
}

uint32_t PortControl(LINEAR record, uint32_t message, VMHANDLE newOwner, VMHANDLE oldOwner) {
    if (message != VCD_Control_Set_Owner) return VXD_SUCCESS;
    PortRecord* p = Port(record);
    ComDataExtension& x = p->ext;
    IRQHANDLE irq = p->com.irqHandle;
    uint16_t flags = EnterCritical();
    if (oldOwner && irq && (VPICD_Get_Complete_Status(irq, oldOwner) & VPICD_Stat_Virt_Dev_Req)) {
        VPICD_Clear_Int_Request(irq, oldOwner);
    }
    // The previous owner's accesses go back to the VCD: trapped, they would reach the port
    // that is no longer its own.
    if (oldOwner) StopTrapping(p, oldOwner);
    if (newOwner) {
        ResetRing(p);
        // The new owner traps from now on if it has the IRQ unmasked already: an unmask made
        // before it owned the port started nothing.
        bool trapped = irq && !(VPICD_Get_Complete_Status(irq, newOwner) & VPICD_Stat_Virt_Mask);
        if (trapped)
            StartTrapping(p, newOwner);
        else
            StopTrapping(p, newOwner);
        x.ShadowsStale = 1;
        const uint8_t* image =
            static_cast<const uint8_t*>(MapLinear(newOwner + p->com.registerImageOffset, 5));
        x.IerShadow = image[kImageIer];
        x.LcrShadow = image[kImageLcr];
        x.McrShadow = image[kImageMcr];
        // The previous owner may have reached the UART untrapped, turned its receive interrupt
        // off or left the divisor latch open. Trapped, the new owner has no write to make that
        // would put them right.
        if (trapped) RestoreReceiveInterrupt(p);
    }
    LeaveCritical(flags);
    return VXD_SUCCESS;
}
