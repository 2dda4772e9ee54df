// The serial hardware layer: port map, interrupt controllers, vectors and the transmitter.
#include <gtest/gtest.h>

#include "oxalmid.h"
#include "support/testing.h"

namespace oxal::testing {
namespace {

// A machine whose COM1 sits at 0x3F8 on the given IRQ, logging the bus from power-on.
MachineOptions PortOnIrq(const WindowsDirectory& w, uint8_t irq) {
    MachineOptions o = TestOptions(w);
    o.pc.ports[0].irq = irq;
    o.pc.busLogging = true;
    return o;
}

struct IrqCase {
    uint8_t irq;
    uint16_t eoiCommands;
    std::vector<Access> eoiWrites;
    uint8_t vector;
    uint16_t maskPort;
    uint8_t maskBit;
};

TEST(SerialHardware, EndOfInterruptMaskAndVectorFollowTheIrq) {
    const IrqCase cases[] = {
        {4, 0x6400, {W(0x20, 0x64)}, 0x0C, 0x21, 0x10},
        {10, 0x6262, {W(0xA0, 0x62), W(0x20, 0x62)}, 0x72, 0xA1, 0x04},
        {15, 0x6267, {W(0xA0, 0x67), W(0x20, 0x62)}, 0x77, 0xA1, 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.irq);
        WindowsDirectory w;
        Machine m(PortOnIrq(w, c.irq));
        ASSERT_EQ(m.enableResult(), 0);
        EXPECT_EQ(+driverState.portIrq, c.irq);
        EXPECT_EQ(+driverState.eoiCommands, c.eoiCommands);

        m.pc().clearBusLog();
        SendEndOfInterrupt();
        EXPECT_EQ(Accesses(m.pc().busLog()), c.eoiWrites);

        // The handler is on the IRQ's vector and the IRQ is unmasked at its controller.
        EXPECT_EQ(m.pc().vectors()[c.vector], m.pc().code().addressOf(ReceiveInterrupt));
        uint8_t mask =
            c.maskPort == 0x21 ? m.pc().pic().master().imr() : m.pc().pic().slave().imr();
        EXPECT_EQ(mask & c.maskBit, 0);

        // SetIrqMask answers the old bit and writes only a change.
        m.pc().clearBusLog();
        EXPECT_EQ(SetIrqMask(c.irq, 0), 0);  // already unmasked: read only
        EXPECT_EQ(SetIrqMask(c.irq, 1), 0);
        EXPECT_EQ(SetIrqMask(c.irq, 1), c.maskBit);  // already masked: read only
        std::vector<Access> expected = {R(c.maskPort, mask), R(c.maskPort, mask),
                                        W(c.maskPort, static_cast<uint8_t>(mask | c.maskBit)),
                                        R(c.maskPort, static_cast<uint8_t>(mask | c.maskBit))};
        EXPECT_EQ(Accesses(m.pc().busLog()), expected);
    }
}

struct PortCase {
    const char* systemIni;
    uint16_t base;
    uint8_t irq;
};

TEST(SerialHardware, PortMapComesFromSerialPortThroughTheCommDriver) {
    const PortCase cases[] = {
        {"[OXALMID.DRV]\n", kNoPort, kNoIrq},                // missing
        {"[OXALMID.DRV]\nSerialPort=0\n", kNoPort, kNoIrq},  // 0
        {"[OXALMID.DRV]\nSerialPort=5\n", kNoPort, kNoIrq},  // one above the highest of four
        {"[OXALMID.DRV]\nSerialPort=-1\n", kNoPort, kNoIrq},
        {"[OXALMID.DRV]\nSerialPort=4\n", 0x2E8, 3},  // the highest
        {"[OXALMID.DRV]\nSerialPort=1\n", 0x3F8, 4},
        {"[oxalmid.drv]\nserialport = 2 \n", 0x2F8, 3},  // profile names ignore case and blanks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.systemIni);
        TestMachine m(c.systemIni);
        EXPECT_EQ(+driverState.portBase, c.base);
        EXPECT_EQ(+driverState.portIrq, c.irq);
        EXPECT_EQ(m->enableResult(), c.base == kNoPort ? 1 : 0);
        if (c.base != kNoPort) {
            EXPECT_EQ(+driverState.lsrPort, c.base + 5);
            EXPECT_EQ(+driverState.rbrPort, c.base);
            EXPECT_EQ(+driverState.thrPort, c.base);
            EXPECT_EQ(+driverState.iirPort, c.base + 2);
            EXPECT_EQ(+driverState.mcrPort, c.base + 4);
        }
    }
}

TEST(SerialHardware, AbsentPortOrBaseWithBit15IsNoPort) {
    WindowsDirectory w("[OXALMID.DRV]\nSerialPort=2\n");
    MachineOptions o = TestOptions(w);
    o.pc.ports[1].present = false;
    {
        Machine m(o);
        EXPECT_EQ(+driverState.portBase, kNoPort);
        EXPECT_EQ(m.enableResult(), 1);
    }
    o.pc.ports[1].present = true;
    o.pc.ports[1].base = 0x8000;
    Machine m(o);
    EXPECT_EQ(+driverState.portBase, kNoPort);
    EXPECT_EQ(+driverState.portIrq, 3);  // the IRQ is taken as it comes
}

TEST(TransmitByte, AStuckTransmitterIsPolledExactly1001TimesAndTheByteDropped) {
    TestMachine m;
    m->pc().uart(0)->setTransmitterStuck(true);
    m->pc().setBusLogging(true);
    TransmitByte(0x90);
    auto log = m->pc().busLog();
    EXPECT_EQ(log.size(), 1001u);
    for (const auto& a : log) EXPECT_EQ(Access({a.port, a.value, a.write}), R(0x3FD, 0x00));
    EXPECT_TRUE(m->pc().line(0)->transmitted().empty());
}

TEST(TransmitByte, TheBudgetGrowsWithTheCharacterTimeOfASlowLine) {
    TestMachine m("[OXALMID.DRV]\nSerialPort=1\nBaudRate=9600\n");
    m->pc().uart(0)->setTransmitterStuck(true);
    m->pc().setBusLogging(true);
    TransmitByte(0x90);
    EXPECT_EQ(m->pc().busLog().size(), 2085u);  // two character times of 1041.7 us, and one
}

TEST(TransmitByte, WaitsForTheHoldingRegisterAndSendsAtLineRate) {
    TestMachine m;
    for (uint8_t b : {0x90, 0x3C, 0x64}) TransmitByte(b);
    m->runFor(2 * pc::kMillisecond);
    auto log = m->pc().line(0)->log();
    ASSERT_EQ(log.size(), 3u);
    // 38400 baud 8N1: 260417 ns a character; the first write lands after the first poll.
    EXPECT_EQ(log[1].time - log[0].time, 260417u);
    EXPECT_EQ(log[2].time - log[1].time, 260417u);
    EXPECT_EQ(m->pc().line(0)->transmitted(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
}

TEST(Reception, EnableReceiveDrainsTheUartAndSwitchesOut2On) {
    TestMachine m;
    // A byte waits in the UART before reception is switched on.
    m->pc().line(0)->sendAt(m->now(), 0x55);
    m->runFor(pc::kMillisecond);
    m->pc().setBusLogging(true);
    EXPECT_EQ(EnableReceive(), 0);
    std::vector<Access> expected = {R(0x3FD, 0x61), R(0x3F8, 0x55), R(0x3FA, 0x01),
                                    R(0x3FC, 0x03), W(0x3FC, 0x0B), W(0x20, 0x64)};
    EXPECT_EQ(Accesses(m->pc().busLog()), expected);
    EXPECT_TRUE(m->execution().interruptsEnabled());
    // A second call refuses and touches nothing.
    m->pc().clearBusLog();
    EXPECT_EQ(EnableReceive(), 1);
    EXPECT_TRUE(m->pc().busLog().empty());

    EXPECT_EQ(DisableReceive(), 0);
    EXPECT_EQ(Accesses(m->pc().busLog()), (std::vector<Access>{R(0x3FC, 0x0B), W(0x3FC, 0x03)}));
    EXPECT_EQ(DisableReceive(), 1);
    EXPECT_EQ(+driverState.inputFlags & INPUT_RECEIVING, 0);
    EXPECT_EQ(+driverState.receiveEnabled, 0);
}

TEST(Output, ClaimAndReleaseRefuseTheWrongState) {
    TestMachine m;
    EXPECT_EQ(ReleaseOutput(), 1);
    EXPECT_EQ(ClaimOutput(), 0);
    EXPECT_EQ(ClaimOutput(), 1);
    EXPECT_EQ(ReleaseOutput(), 0);
    EXPECT_EQ(+driverState.outputFlags, 0);
}

}  // namespace
}  // namespace oxal::testing
