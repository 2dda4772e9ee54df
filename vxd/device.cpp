// The device's declaration, its one control message and its initialisation: take the COM port
// named in the driver's settings over from the VCD and size the System Exclusive hold-off by
// timing port polls against channel 2 of the interval timer.
#include "oxalvxd.h"

const VxdDescriptorBlock OXALVXD_DDB = {
    nullptr,  // next
    0x030A,   // built against the 3.10 device interface
    0,        // no fixed device ID: we offer no services
    1,        // major version
    0,        // minor version
    0,        // flags
    {'O', 'X', 'A', 'L', 'V', 'X', 'D', ' '},
    0x72000000,  // initialisation order
    DeviceControl,
    nullptr,  // no V86 API
    nullptr,  // no protected-mode API
    0,
    0,
    0,        // reference data
    nullptr,  // no service table
    0,
};

const VcdPortProcList PortProcList = {
    PortControl,
    HardwareInterrupt,
    nullptr,  // no virtual-interrupt procedure
    VirtualEoi,
    MaskChange,
    RequestVirtualInterrupt,
    {
        {InData, OutData},
        {InIer, OutIer},
        {InIir, OutFcr},
        {InLcr, OutLcr},
        {InMcr, OutMcr},
        {InLsr, OutLsr},
        {InMsr, OutMsr},
    },
};

// --- Initialisation segment: nothing below is used once Sys_Critical_Init is answered ---

static const char kSection[] = "OXALMID.DRV";
static const char kSerialPortKey[] = "SerialPort";
// 1193 clocks of the 1.193182 MHz timer: 1 ms to within 0.02 %.
static const uint8_t kTimerCount[2] = {0xA9, 0x04};

uint32_t DeviceControl(uint32_t message, VMHANDLE) {
    if (message == Sys_Critical_Init) return CriticalInit();
    return VXD_SUCCESS;
}

uint32_t CriticalInit() {
    if (VCD_Get_Version() < 0x0300) return VXD_FAILURE;
    uint32_t com = Get_Profile_Decimal_Int(0, kSection, kSerialPortKey);
    if (com == 0) return VXD_FAILURE;
    LINEAR record = 0;
    if (!VCD_Virtualize_Port(com, 1, sizeof(ComDataExtension), 0, &PortProcList, &record)) {
        // Another device has the port, or there is none: we stay loaded and idle.
        return VXD_SUCCESS;
    }
    PortRecord* port = Port(record);
    port->ext.RingCapacity = kRingEntries;
    port->ext.CalibrationMultiplier = 40;
    CalibrateHoldOff(port);
    // The window is open only inside HardwareInterrupt. Left at the pass count, it would mark
    // a byte that an LSR read takes in before the first hardware interrupt, and a marked byte
    // raises no received-data interrupt.
    port->ext.HoldOffCounter = -1;
    // Nothing is known of the UART's registers until the owner unmasks its IRQ.
    port->ext.ShadowsStale = 1;
    return VXD_SUCCESS;
}

void CalibrateHoldOff(PortRecord* port) {
    ComDataExtension& x = port->ext;
    x.HoldOffCounter = 0;
    // While we calibrate, the poll count holds the port each pass reads, less one, so that a
    // pass does the same work as an idle pass of the hold-off loop.
    x.HoldOffPollCount = PORT_B - 1;
    // Gate and speaker off.
    OutPortByte(PORT_B, static_cast<uint8_t>(InPortByte(PORT_B) & PORTB_CHECKS));
    OutPortByte(PIT_CONTROL, PIT_SELECT_COUNTER2 | PIT_ACCESS_LOW_HIGH | PIT_MODE0);  // binary
    OutPortByte(PIT_COUNTER2, kTimerCount[0]);
    OutPortByte(PIT_COUNTER2, kTimerCount[1]);
    OutPortByte(PORT_B,
                static_cast<uint8_t>((InPortByte(PORT_B) | PORTB_TIMER2_GATE) & PORTB_WRITABLE));
    for (;;) {
        uint16_t portB = static_cast<uint16_t>(x.HoldOffPollCount + 1);
        if (InPortByte(portB) & PORTB_TIMER2_OUTPUT) break;  // terminal count: 1 ms has passed
        x.HoldOffCounter = static_cast<int32_t>(static_cast<uint32_t>(x.HoldOffCounter) + 1);
        if (x.HoldOffCounter == 0) break;  // the timer never ran out
    }
    x.HoldOffPollCount = static_cast<uint32_t>(x.HoldOffCounter) * x.CalibrationMultiplier;
}
