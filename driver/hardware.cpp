// The serial hardware layer: the only code of the library that touches the UART and the
// interrupt controllers.
#include "oxalmid.h"

void PortWrite(uint16_t port, uint8_t value) {
    OutPortByte(port, value);
}
uint8_t PortRead(uint16_t port) {
    return InPortByte(port);
}

UINT InitLibrary(HINSTANCE instance) {
    driverState.instanceHandle = instance;
    BuildPortMap();
    return 1;
}

void TransmitByte(uint8_t value) {
    uint32_t budget = driverState.transmitPollBudget;
    if (budget < 1000) budget = 1000;
    uint32_t left = budget + 1;  // the first read, and one more for every unit of the budget
    for (;;) {
        uint32_t reads = 0;
        uint8_t lsr =
            PollPortByte(driverState.lsrPort, LSR_THRE, LSR_THRE, LSR_ERRORS, left, &reads);
        // Reading LSR clears the receiver's error bits: an overrun seen here belongs to the byte
        // the receive handler takes next, so it is kept for it.
        if (lsr & LSR_ERRORS) driverState.heldLineStatus |= static_cast<uint8_t>(lsr & LSR_ERRORS);
        if (lsr & LSR_THRE) {
            PortWrite(driverState.thrPort, value);
            return;
        }
        left -= reads;
        if (left == 0) return;  // the transmitter never emptied: the byte is lost
    }
}

uint16_t EnableReceive() {
    DriverState& s = driverState;
    if (s.receiveEnabled != 0 || (s.inputFlags & INPUT_RECEIVING)) return 1;
    DisableInterrupts();
    s.inputFlags |= INPUT_RECEIVING;
    s.receiveEnabled = 1;
    // Empty the UART of whatever it holds, so the IRQ starts from a quiet line.
    uint8_t discarded = 0;
    do {
        discarded |= PortRead(s.lsrPort) & LSR_DR;
        PortRead(s.rbrPort);
    } while (!(PortRead(s.iirPort) & IIR_NO_INTERRUPT));
    // What was thrown away is a gap in the stream: nothing before it may be joined to what
    // comes after, and its errors are no one's.
    s.heldLineStatus = 0;
    if (discarded) BreakInputStream();
    PortWrite(s.mcrPort, static_cast<uint8_t>(PortRead(s.mcrPort) | MCR_OUT2));
    SendEndOfInterrupt();
    EnableInterrupts();
    return 0;
}

uint16_t DisableReceive() {
    DriverState& s = driverState;
    if (!(s.inputFlags & INPUT_RECEIVING) || s.receiveEnabled == 0) return 1;
    DisableInterrupts();
    s.receiveEnabled = 0;
    s.inputFlags &= static_cast<uint8_t>(~INPUT_RECEIVING);
    PortWrite(s.mcrPort, static_cast<uint8_t>(PortRead(s.mcrPort) & ~MCR_OUT2));
    EnableInterrupts();
    return 0;
}

void MarkInputStarted() {
    driverState.inputFlags |= INPUT_STARTED;
}
void MarkInputStopped() {
    driverState.inputFlags &= static_cast<uint8_t>(~INPUT_STARTED);
}

uint16_t ClaimOutput() {
    if (driverState.outputFlags & OUTPUT_CLAIMED) return 1;
    driverState.outputFlags |= OUTPUT_CLAIMED;
    return 0;
}

uint16_t ReleaseOutput() {
    if (!(driverState.outputFlags & OUTPUT_CLAIMED)) return 1;
    driverState.outputFlags &= static_cast<uint8_t>(~OUTPUT_CLAIMED);
    return 0;
}

void SendEndOfInterrupt() {
    uint16_t eoi = driverState.eoiCommands;
    if (eoi & 0xFF) PortWrite(PIC_SLAVE_COMMAND, static_cast<uint8_t>(eoi));
    PortWrite(PIC_MASTER_COMMAND, static_cast<uint8_t>(eoi >> 8));
}

uint8_t SetIrqMask(uint8_t irq, uint8_t masked) {
    uint16_t port = irq < 8 ? PIC_MASTER_DATA : PIC_SLAVE_DATA;
    uint8_t bit = static_cast<uint8_t>(1u << (irq & 7));
    uint8_t old = PortRead(port);
    uint8_t now = masked ? static_cast<uint8_t>(old | bit) : static_cast<uint8_t>(old & ~bit);
    if (now != old) PortWrite(port, now);
    return old & bit;
}

FARPROC SwapInterruptVector(uint8_t irq, FARPROC handler) {
    uint8_t vector =
        static_cast<uint8_t>(irq < 8 ? PIC_MASTER_VECTORS + irq : PIC_SLAVE_VECTORS + (irq - 8));
    DosRegisters r{};
    r.ax = static_cast<uint16_t>(0x3500 | vector);
    DOS3Call(r);
    FARPROC previous = (static_cast<uint32_t>(r.es) << 16) | r.bx;
    r = DosRegisters{};
    r.ax = static_cast<uint16_t>(0x2500 | vector);
    r.ds = SelectorOf(handler);
    r.dx = OffsetOf(handler);
    DOS3Call(r);
    return previous;
}

uint16_t ReadPortBase() {
    uint16_t index = static_cast<uint16_t>(
        GetPrivateProfileInt(kProfileSection, "SerialPort", 100, kSystemIni) - 1);
    uint16_t highest = static_cast<uint16_t>(EscapeCommFunction(0, GETMAXCOM));
    if (highest < index) return kNoPort;
    uint16_t base =
        static_cast<uint16_t>(EscapeCommFunction(static_cast<int16_t>(index), GETBASEIRQ));
    if (base & 0x8000) return kNoPort;
    return base;
}

uint8_t ReadPortIrq() {
    uint16_t index = static_cast<uint16_t>(
        GetPrivateProfileInt(kProfileSection, "SerialPort", -1, kSystemIni) - 1);
    uint16_t highest = static_cast<uint16_t>(EscapeCommFunction(0, GETMAXCOM));
    if (highest < index) return kNoIrq;
    uint32_t r = static_cast<uint32_t>(EscapeCommFunction(static_cast<int16_t>(index), GETBASEIRQ));
    return static_cast<uint8_t>(r >> 16);
}

void BuildPortMap() {
    DriverState& s = driverState;
    s.portBase = ReadPortBase();
    s.lsrPort = static_cast<uint16_t>(s.portBase + UART_LSR);
    s.rbrPort = static_cast<uint16_t>(s.portBase + UART_RBR);
    s.thrPort = static_cast<uint16_t>(s.portBase + UART_THR);
    s.iirPort = static_cast<uint16_t>(s.portBase + UART_IIR);
    s.mcrPort = static_cast<uint16_t>(s.portBase + UART_MCR);
    s.portIrq = ReadPortIrq();
    // The slave's command in the low byte (none for IRQ 0-7), the master's in the high byte.
    if (s.portIrq >= 8)
        s.eoiCommands = static_cast<uint16_t>(((OCW2_SPECIFIC_EOI | PIC_CASCADE_LINE) << 8) |
                                              OCW2_SPECIFIC_EOI | (s.portIrq & OCW2_LEVEL));
    else
        s.eoiCommands = static_cast<uint16_t>((OCW2_SPECIFIC_EOI + s.portIrq) << 8);
}
