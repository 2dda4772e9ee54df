// Loading, enabling and disabling the driver, seen on the bus.
#include <gtest/gtest.h>

#include "oxalmid.h"
#include "support/testing.h"

namespace oxal::testing {
namespace {

MachineOptions Logged(const WindowsDirectory& w) {
    MachineOptions o = TestOptions(w);
    o.pc.busLogging = true;
    return o;
}

TEST(EnableDriver, ProgramsTheUartInOrderAtTheDefaultSettings) {
    WindowsDirectory w("[OXALMID.DRV]\nSerialPort=1\n");
    Machine m(Logged(w));
    EXPECT_EQ(m.enableResult(), 0);
    // IMR read (IRQ 4 is already masked at boot), LCR with DLAB, divisor high then low, LCR, IER, LSR read, MCR, EOI, unmask.
    std::vector<Access> expected = {
        R(0x21, 0xF8), W(0x3FB, 0x80), W(0x3F9, 0x00), W(0x3F8, 0x03),
        W(0x3FB, 0x03), W(0x3F9, 0x01),      R(0x3FD, 0x60), W(0x3FC, 0x03), W(0x20, 0x64),
        R(0x21, 0xF8), W(0x21, 0xE8),
    };
    EXPECT_EQ(Accesses(m.pc().busLog()), expected);
    EXPECT_EQ(m.pc().vectors()[0x0C], m.pc().code().addressOf(ReceiveInterrupt));
}

}  // namespace
}  // namespace oxal::testing
