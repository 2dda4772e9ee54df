// The driver procedure, and taking the serial hardware into use and out of use.
#include "oxalmid.h"

// Answers the driver messages and moves the serial port into and out of use. Enabling hooks the
// interrupt, programs the UART and then resumes the input and output that an earlier disable
// suspended. What was in use is carried between the two as "was" flags in driverState, so an open
// client survives the cycle.
void WEP(int16_t) {}

LRESULT DRIVERPROC(DWORD driverId, HDRVR driver, UINT message, LPARAM param1, LPARAM param2) {
    switch (message) {
        case DRV_LOAD:
        case DRV_OPEN:
        case DRV_CLOSE:
        case DRV_FREE:
        case DRV_QUERYCONFIGURE:
            return 1;
        case DRV_ENABLE:
            return EnableDriver() == 0 ? 0 : 1;
        case DRV_DISABLE:
            DisableDriver();
            return 1;
        case DRV_CONFIGURE:
            return RunConfigDialog(static_cast<HWND>(param1 & 0xFFFF));
        case DRV_INSTALL:
            return InstallDriver();
        case DRV_REMOVE:
            return RemoveDriver();
        default:
            return DefDriverProc(driverId, driver, message, param1, param2);
    }
}

uint16_t EnableDriver() {
    DriverState& s = driverState;
    if (s.portBase == kNoPort || s.portIrq == kNoIrq) return 0xFFFF;
    // A second enable must stop here: it would save ReceiveInterrupt itself as the previous
    // vector, and disabling could not restore the old one.
    if (s.driverEnabled) return 0;
    s.previousVector = SwapInterruptVector(s.portIrq, CodeAddress(ReceiveInterrupt));
    s.savedIrqMask = SetIrqMask(s.portIrq, 1);
    // While DLAB is set, the divisor latches replace the data and IER registers at the same
    // addresses, so the line format must be written before IER.
    PortWrite(static_cast<uint16_t>(s.portBase + UART_LCR), LCR_DLAB);
    uint16_t divisor = ReadBaudDivisor();
    PortWrite(static_cast<uint16_t>(s.portBase + UART_DLM), static_cast<uint8_t>(divisor >> 8));
    PortWrite(static_cast<uint16_t>(s.portBase + UART_DLL), static_cast<uint8_t>(divisor));
    uint8_t lineFormat = ReadLineFormat();
    PortWrite(static_cast<uint16_t>(s.portBase + UART_LCR), lineFormat);
    // A slower line needs more polls per byte; TransmitByte raises anything below 1000 to 1000.
    s.transmitPollBudget = TransmitPollBudget(divisor, lineFormat);
    PortWrite(static_cast<uint16_t>(s.portBase + UART_IER), IER_RECEIVED_DATA);
    PortRead(s.lsrPort);
    PortWrite(s.mcrPort, MCR_DTR | MCR_RTS);  // OUT2 waits for reception to be enabled
    SendEndOfInterrupt();
    SetIrqMask(s.portIrq, 0);
    ResumeInput();
    ResumeOutput();
    s.driverEnabled = 1;
    return 0;
}

uint16_t DisableDriver() {
    DriverState& s = driverState;
    if (s.driverEnabled) {
        SuspendInput();
        SuspendOutput();
        // The saved value is the IRQ's old mask bit: for IRQ 4, 0x10 if it was masked and 0 if
        // not.
        SetIrqMask(s.portIrq, s.savedIrqMask);
        SwapInterruptVector(s.portIrq, s.previousVector);
    }
    s.driverEnabled = 0;
    return 0;
}

void SuspendInput() {
    DriverState& s = driverState;
    if (!(s.inputFlags & INPUT_RECEIVING)) return;
    // Noted before DisableReceive, which clears only the receiving flag.
    if (s.inputFlags & INPUT_STARTED) {
        MarkInputStopped();
        s.inputFlags |= INPUT_WAS_STARTED;
    }
    DisableReceive();
    s.inputFlags |= INPUT_WAS_RECEIVING;
}

void SuspendOutput() {
    DriverState& s = driverState;
    if (!(s.outputFlags & OUTPUT_CLAIMED)) return;
    ReleaseOutput();
    s.outputFlags |= OUTPUT_WAS_CLAIMED;
}

void ResumeInput() {
    DriverState& s = driverState;
    if (!(s.inputFlags & INPUT_WAS_RECEIVING)) {
        s.inputFlags &= static_cast<uint8_t>(~INPUT_WAS_STARTED);
        return;
    }
    // On refusal the "was" flags stay set, so a later enable tries again.
    if (EnableReceive() != 0) return;
    if (s.inputFlags & INPUT_WAS_STARTED) MarkInputStarted();
    s.inputFlags &= static_cast<uint8_t>(~(INPUT_WAS_RECEIVING | INPUT_WAS_STARTED));
}

void ResumeOutput() {
    DriverState& s = driverState;
    if (!(s.outputFlags & OUTPUT_WAS_CLAIMED)) return;
    if (ClaimOutput() != 0) return;
    s.outputFlags &= static_cast<uint8_t>(~OUTPUT_WAS_CLAIMED);
}
