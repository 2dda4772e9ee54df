// The virtual UART as the System VM sees it through trapping: what each access returns, what
// reaches the real UART and in which order.
#include "vxd_fixture.h"

namespace oxal::testing {
namespace {

// COM1 taken as the driver takes it, trapping on, the VM's interrupts off so nothing is
// delivered behind the test's back.
struct Trapped : VxdMachine {
    Trapped() {
        TakePort();
        DisableInterrupts();
        StartLog();
    }
};

TEST(VirtualRegisters, TrappingStartsWithTheShadowsTheVmWroteDirectly) {
    Trapped t;
    for (uint16_t p = 0x3F8; p < 0x3FF; ++p) EXPECT_TRUE(t.k().localTrapping(t.k().systemVm(), p));
    EXPECT_FALSE(t.k().localTrapping(t.k().systemVm(), 0x3FF));  // scratch stays the UART's
    EXPECT_EQ(+t.x().IerShadow, 0x01);
    EXPECT_EQ(+t.x().LcrShadow, 0x03);
    EXPECT_EQ(+t.x().McrShadow, 0x0B);
}

TEST(VirtualRegisters, TheDivisorLatchPassesStraightToTheUart) {
    Trapped t;
    OutPortByte(0x3FB, 0x83);
    t.x().VirtualLsr = 0x01;
    t.x().VirtualRbr = 0x90;
    EXPECT_EQ(InPortByte(0x3F8), 0x03);  // divisor low byte
    EXPECT_EQ(InPortByte(0x3F9), 0x00);  // divisor high byte
    OutPortByte(0x3F9, 0x00);
    OutPortByte(0x3F8, 0x0C);
    EXPECT_EQ(t.UartLog(), (std::vector<Access>{W(0x3FB, 0x83), R(0x3F8, 0x03), R(0x3F9, 0x00),
                                                W(0x3F9, 0x00), W(0x3F8, 0x0C)}));
    EXPECT_EQ(+t.x().VirtualLsr, 0x01);
    EXPECT_EQ(+t.x().IerShadow, 0x01);
    EXPECT_EQ(+t.x().LcrShadow, 0x83);
    EXPECT_EQ(t.m().pc().uart(0)->divisor(), 0x0C);
}

TEST(VirtualRegisters, IerAndMcrAreWrittenTwiceWithTheirForcedBits) {
    struct Case {
        uint16_t port;
        uint8_t shadow, value;
        std::vector<Access> uart;
    };
    const Case cases[] = {
        {0x3F9, 0x01, 0x00, {W(0x3F9, 0x01), W(0x3F9, 0x01)}},
        {0x3F9, 0x00, 0x01, {W(0x3F9, 0x00), W(0x3F9, 0x01)}},
        {0x3FC, 0x0B, 0x00, {W(0x3FC, 0x0B), W(0x3FC, 0x08)}},
        {0x3FC, 0x03, 0x0B, {W(0x3FC, 0x03), W(0x3FC, 0x0B)}},
        {0x3FC, 0x0B, 0x03, {W(0x3FC, 0x0B), W(0x3FC, 0x0B)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.uart));
        Trapped t;
        if (c.port == 0x3F9)
            t.x().IerShadow = c.shadow;
        else
            t.x().McrShadow = c.shadow;
        pc::Nanoseconds before = t.m().now();
        OutPortByte(c.port, c.value);
        EXPECT_EQ(t.UartLog(), c.uart);
        // Trap, first write, recovery delay, second write.
        EXPECT_EQ(t.m().now() - before, 5 * pc::kMicrosecond + 3 * pc::kMicrosecond);
        EXPECT_EQ(InPortByte(c.port), c.value);  // read back as written, from the shadow
        EXPECT_EQ(t.UartLog().size(), 2u);
    }
}

TEST(VirtualRegisters, McrWithDtrClearEmptiesTheRingAndWithDtrSetKeepsIt) {
    for (uint8_t mcr : {0x00, 0x0A, 0x0B}) {
        Trapped t;
        t.x().VirtualLsr = 0x01;
        t.x().PendingInterrupts = 0x01;
        t.x().RingCount = 3;
        t.x().RingWriteIndex = 5;
        t.x().RingReadIndex = 2;
        OutPortByte(0x3FC, mcr);
        bool dropped = !(mcr & 0x01);
        EXPECT_EQ(+t.x().RingCount, dropped ? 0 : 3) << int(mcr);
        EXPECT_EQ(+t.x().RingReadIndex, dropped ? 0 : 2);
        EXPECT_EQ(+t.x().VirtualLsr, dropped ? 0x00 : 0x01);
        EXPECT_EQ(+t.x().PendingInterrupts, dropped ? 0x00 : 0x01);
    }
}

// An 8250 ranks what is both pending and enabled: line status, received data, transmitter
// empty, modem status; 0x01 when nothing is. Every combination of the four, each masked by
// every IER value.
uint8_t Identification(uint8_t due) {
    if (due & IER_LINE_STATUS) return IIR_LINE_STATUS;
    if (due & IER_RECEIVED_DATA) return IIR_RECEIVED_DATA;
    if (due & IER_THR_EMPTY) return IIR_THR_EMPTY;
    if (due & IER_MODEM_STATUS) return IIR_MODEM_STATUS;
    return IIR_NO_INTERRUPT;
}

TEST(VirtualRegisters, IirComesFromThePriorityTableAndATransmitterEmptyReadClearsIt) {
    Trapped t;
    for (uint8_t pending = 0; pending < 16; ++pending) {
        for (uint8_t ier = 0; ier < 16; ++ier) {
            SCOPED_TRACE(::testing::Message() << "pending " << int(pending) << " ier " << int(ier));
            t.x().PendingInterrupts = pending;
            t.x().IerShadow = ier;
            uint8_t first = Identification(pending & ier);
            EXPECT_EQ(InPortByte(0x3FA), first);
            // Only a read that reports the transmitter clears it.
            uint8_t left = first == IIR_THR_EMPTY ? pending & ~IER_THR_EMPTY : pending;
            EXPECT_EQ(+t.x().PendingInterrupts, left);
            EXPECT_EQ(InPortByte(0x3FA), Identification(left & ier));
        }
    }
    EXPECT_TRUE(t.UartLog().empty());  // the UART's IIR is never read for the VM
}

TEST(VirtualRegisters, FifoControlReachesNothing) {
    Trapped t;
    OutPortByte(0x3FA, 0xC7);
    EXPECT_TRUE(t.UartLog().empty());
    EXPECT_EQ(+t.x().PendingInterrupts, 0x00);
}

// A byte's errors show in the LSR read that follows its data read, as on a 16450 read data
// first: an overrun there tells of bytes lost before that byte.
TEST(VirtualRegisters, TheErrorsOfAByteShowInTheLineStatusReadAfterItsDataRead) {
    Trapped t;
    t.x().VirtualRbr = 0x11;
    t.x().VirtualLsr = 0x01;
    t.x().RingEntries[0] = 0x0122;
    t.x().RingEntries[1] = 0x0B33;  // overrun and framing error
    t.x().RingEntries[2] = 0x0144;
    t.x().RingCount = 3;
    t.x().RingWriteIndex = 3;
    struct Step {
        uint8_t data, lsr, pending;
    };
    const Step steps[] = {
        {0x11, 0x61, 0x01}, {0x22, 0x61, 0x01}, {0x33, 0x6B, 0x05}, {0x44, 0x60, 0x00}};
    for (const Step& s : steps) {
        EXPECT_EQ(InPortByte(0x3F8), s.data);
        EXPECT_EQ(+t.x().PendingInterrupts, s.pending) << int(s.data);
        EXPECT_EQ(InPortByte(0x3FD), s.lsr) << int(s.data);
    }
    // So the transmit poll, which reads LSR between the bytes, never takes them.
    t.x().VirtualLsr = 0x00;
    t.m().pc().uart(0)->receiveCharacter(0x55, LSR_PE);
    EXPECT_EQ(InPortByte(0x3FD), 0x61);
    EXPECT_EQ(InPortByte(0x3FD), 0x61);
    EXPECT_EQ(InPortByte(0x3F8), 0x55);
    EXPECT_EQ(InPortByte(0x3FD), 0x64);
}

// A status-only entry ahead of a byte merges its errors into the line status as the byte comes
// up, and they raise the line-status interrupt with it.
TEST(VirtualRegisters, ErrorsMergedFromTheRingRaiseTheLineStatusInterrupt) {
    Trapped t;
    OutPortByte(0x3F9, 0x05);
    t.x().VirtualRbr = 0x11;
    t.x().VirtualLsr = 0x01;
    t.x().RingEntries[0] = 0x0202;  // overrun, no byte
    t.x().RingEntries[1] = 0x0133;
    t.x().RingCount = 2;
    t.x().RingWriteIndex = 2;
    EXPECT_EQ(InPortByte(0x3F8), 0x11);
    EXPECT_EQ(InPortByte(0x3FA), 0x06);
    EXPECT_EQ(InPortByte(0x3FD), 0x63);
    EXPECT_EQ(InPortByte(0x3FA), 0x04);
    EXPECT_EQ(InPortByte(0x3F8), 0x33);
    EXPECT_EQ(InPortByte(0x3FA), 0x01);
}

TEST(VirtualRegisters, DataReadsTakeTheVirtualByteAndBringUpTheNextFromTheRing) {
    Trapped t;
    t.x().VirtualRbr = 0x90;
    t.x().VirtualLsr = 0x01;
    t.x().PendingInterrupts = 0x01;
    t.x().RingEntries[0] = 0x013C;
    t.x().RingCount = 1;
    t.x().RingWriteIndex = 1;
    EXPECT_EQ(InPortByte(0x3F8), 0x90);
    EXPECT_EQ(+t.x().VirtualRbr, 0x3C);
    EXPECT_EQ(+t.x().VirtualLsr, 0x01);
    EXPECT_EQ(+t.x().PendingInterrupts, 0x01);
    EXPECT_EQ(+t.x().RingCount, 0);
    EXPECT_EQ(InPortByte(0x3F8), 0x3C);
    EXPECT_EQ(+t.x().VirtualLsr, 0x00);
    EXPECT_EQ(+t.x().PendingInterrupts, 0x00);
    // Nothing waiting: the last byte again.
    EXPECT_EQ(InPortByte(0x3F8), 0x3C);
    EXPECT_TRUE(t.UartLog().empty());
}

TEST(VirtualRegisters, DataWritesReachTheUartAndClearTransmitterEmpty) {
    Trapped t;
    t.x().PendingInterrupts = 0x03;
    OutPortByte(0x3F8, 0x90);
    EXPECT_EQ(t.UartLog(), (std::vector<Access>{W(0x3F8, 0x90)}));
    EXPECT_EQ(+t.x().PendingInterrupts, 0x01);
}

TEST(VirtualRegisters, LsrMergesTheTransmitterWithTheVirtualReceiverAndClearsItsErrors) {
    Trapped t;
    OutPortByte(0x3FD, 0x03);
    EXPECT_EQ(+t.x().VirtualLsr, 0x03);
    EXPECT_EQ(+t.x().PendingInterrupts, 0x05);
    EXPECT_EQ(InPortByte(0x3FD), 0x63);
    EXPECT_EQ(+t.x().VirtualLsr, 0x01);
    EXPECT_EQ(+t.x().PendingInterrupts, 0x01);
    EXPECT_EQ(t.UartLog(), (std::vector<Access>{R(0x3FD, 0x60)}));
    // The hold-off mark goes with the errors.
    t.x().VirtualLsr = 0x81;
    EXPECT_EQ(InPortByte(0x3FD), 0xE1);
    EXPECT_EQ(+t.x().VirtualLsr, 0x01);
}

// The driver's transmit poll takes in the byte the UART holds before the UART's interrupt is
// served. The interrupt then vanishes (its line fell before the acknowledge), so the read
// itself requests the virtual interrupt; and it opens no hold-off window, not even for 0xF0.
TEST(VirtualRegisters, AnLsrReadTakesInTheByteTheUartHoldsAndRequestsItAtOnce) {
    for (uint8_t byte : {0x42, 0xF0}) {
        Trapped t;
        t.m().pc().uart(0)->receiveCharacter(byte);
        EXPECT_EQ(InPortByte(0x3FD), 0x61);
        EXPECT_EQ(+t.x().VirtualRbr, byte);
        EXPECT_EQ(+t.x().VirtualLsr, 0x01);
        EXPECT_EQ(+t.x().PendingInterrupts, 0x01);  // unmarked
        EXPECT_LT(+t.x().HoldOffCounter, 0);
        EXPECT_EQ(t.UartLog(), (std::vector<Access>{R(0x3FD, 0x61), R(0x3F8, byte)}));
        EXPECT_EQ(t.k().getCompleteStatus(t.irq(), t.k().systemVm()), VPICD_Stat_Virt_Dev_Req);
        // The next byte read through the poll is not marked either.
        t.m().pc().uart(0)->receiveCharacter(0x10);
        InPortByte(0x3FD);
        EXPECT_EQ(t.Ring(), (std::vector<uint16_t>{0x0110}));
        // Read by the VM, the request goes with the last byte.
        EXPECT_EQ(InPortByte(0x3F8), byte);
        EXPECT_EQ(InPortByte(0x3F8), 0x10);
        EXPECT_EQ(t.k().getCompleteStatus(t.irq(), t.k().systemVm()), 0u);
    }
}

TEST(VirtualRegisters, MsrMergesTheSavedDeltaOnce) {
    Trapped t;
    t.x().MsrDelta = 0x05;
    t.x().PendingInterrupts = 0x08;
    t.m().pc().uart(0)->setModemInputs(0x30);  // CTS and DSR: the UART sets its own deltas
    EXPECT_EQ(InPortByte(0x3FE), 0x37);
    EXPECT_EQ(+t.x().MsrDelta, 0x00);
    EXPECT_EQ(+t.x().PendingInterrupts, 0x00);
    EXPECT_EQ(InPortByte(0x3FE), 0x30);
    t.x().MsrDelta = 0x02;
    OutPortByte(0x3FE, 0x00);
    EXPECT_EQ(+t.x().MsrDelta, 0x00);
}

TEST(VirtualRegisters, LcrIsKeptAndWrittenThrough) {
    Trapped t;
    OutPortByte(0x3FB, 0x1B);
    EXPECT_EQ(InPortByte(0x3FB), 0x1B);
    EXPECT_EQ(InPortByte(0x3FC), 0x0B);
    EXPECT_EQ(t.UartLog(), (std::vector<Access>{W(0x3FB, 0x1B)}));
}

}  // namespace
}  // namespace oxal::testing
