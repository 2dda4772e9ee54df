// The 8250/16450 model: registers, interrupt identification, timing and the line.
#include <gtest/gtest.h>

#include <functional>

#include "pc/pc.h"

namespace oxal::pc {
namespace {

constexpr uint16_t kBase = 0x3F8;
enum : uint16_t { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

struct UartBench {
    Pc pc{Pc::Options{}};
    Uart& uart = *pc.uart(0);
    SerialLine& line = *pc.line(0);
    uint8_t in(uint16_t r) { return pc.busRead(kBase + r); }
    void out(uint16_t r, uint8_t v) { pc.busWrite(kBase + r, v); }
    void program(uint16_t divisor, uint8_t lcr) {
        out(LCR, 0x80);
        out(RBR, static_cast<uint8_t>(divisor));
        out(IER, static_cast<uint8_t>(divisor >> 8));
        out(LCR, lcr);
    }
};

TEST(Uart, InterruptIdentificationFollowsPriorityAndEachConditionsClearingRule) {
    UartBench b;
    b.program(3, 0x03);
    b.out(IER, 0x0F);
    b.uart.receiveCharacter(0x41, LSR_FE);  // data ready and a framing error
    b.uart.setModemInputs(0x10);            // CTS rises: a modem-status change
    // THR is empty and IER bit 1 was just set: all four conditions are due.
    EXPECT_EQ(b.in(IIR), 0x06);                                   // line status first
    EXPECT_EQ(b.in(LSR), LSR_DR | LSR_FE | LSR_THRE | LSR_TEMT);  // reading LSR clears it
    EXPECT_EQ(b.in(IIR), 0x04);                                   // then received data
    EXPECT_EQ(b.in(RBR), 0x41);
    EXPECT_EQ(b.in(IIR), 0x02);  // then THR empty, cleared by this very read
    EXPECT_EQ(b.in(IIR), 0x00);  // then modem status
    EXPECT_EQ(b.in(MSR), 0x11);  // CTS and its delta; the read clears the delta
    EXPECT_EQ(b.in(IIR), 0x01);
    // Setting IER bit 1 again with the holding register empty raises THRE again.
    b.out(IER, 0x0D);
    b.out(IER, 0x0F);
    EXPECT_EQ(b.in(IIR), 0x02);
}

// A THR write clears the transmitter interrupt. The holding register empties again at once
// while the shifter is idle, so the clearing shows only with a character in the shifter.
TEST(Uart, ATransmitterHoldingRegisterWriteClearsItsInterruptUntilTheRegisterEmpties) {
    UartBench b;
    b.program(3, 0x03);
    b.out(MCR, 0x08);
    b.out(IER, 0x02);
    EXPECT_TRUE(b.uart.irqLine());
    b.out(RBR, 0x11);  // straight on to the shifter: the holding register is empty again
    EXPECT_TRUE(b.uart.irqLine());
    b.out(RBR, 0x22);  // waits behind it: nothing to report
    EXPECT_FALSE(b.uart.irqLine());
    EXPECT_EQ(b.in(IIR), 0x01);
    b.out(IER, 0x00);
    b.out(IER, 0x02);  // setting bit 1 raises it again only with the register empty
    EXPECT_FALSE(b.uart.irqLine());
    b.pc.scheduler().advance(b.uart.characterTime());  // 0x22 moves on to the shifter
    EXPECT_TRUE(b.uart.irqLine());
    EXPECT_EQ(b.in(IIR), 0x02);
    EXPECT_FALSE(b.uart.irqLine());
}

// Each condition reaches IIR and the IRQ line only while its IER bit is set, and is still there
// when the bit is set later. (A line error comes with its byte, so received data shows without
// the line-status bit.)
TEST(Uart, EachConditionInterruptsOnlyWithItsIerBit) {
    struct Case {
        const char* what;
        uint8_t ierBit, without, with;
        std::function<void(UartBench&)> raise;
    };
    const Case cases[] = {
        {"line status", 0x04, 0x04, 0x06,
         [](UartBench& b) { b.uart.receiveCharacter(0x41, LSR_PE); }},
        {"received data", 0x01, 0x01, 0x04, [](UartBench& b) { b.uart.receiveCharacter(0x41); }},
        {"modem status", 0x08, 0x01, 0x00, [](UartBench& b) { b.uart.setModemInputs(0x80); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UartBench b;
        b.out(MCR, 0x08);
        b.out(IER, static_cast<uint8_t>(0x0D & ~c.ierBit));  // all but this one (and THRE)
        c.raise(b);
        EXPECT_EQ(b.uart.irqLine(), c.without != 0x01);
        EXPECT_EQ(b.in(IIR), c.without);
        b.out(IER, 0x0D);
        EXPECT_TRUE(b.uart.irqLine());
        EXPECT_EQ(b.in(IIR), c.with);
    }
}

// The delta bits: a change of CTS, DSR or DCD either way, and RI only as it ends (its trailing
// edge).
TEST(Uart, ModemStatusDeltasFollowTheirInputs) {
    struct Case {
        uint8_t from, to, msr;
    };
    const Case cases[] = {
        {0x00, 0x10, 0x11}, {0x10, 0x00, 0x01}, {0x00, 0x20, 0x22},
        {0x20, 0x00, 0x02}, {0x00, 0x40, 0x40}, {0x40, 0x00, 0x04},
        {0x00, 0x80, 0x88}, {0x80, 0x00, 0x08}, {0x30, 0xC0, 0xCB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.from) << " to " << int(c.to));
        UartBench b;
        b.uart.setModemInputs(c.from);
        b.in(MSR);
        b.uart.setModemInputs(c.to);
        EXPECT_EQ(b.in(MSR), c.msr);
        EXPECT_EQ(b.in(MSR), c.to);  // the read cleared the deltas
    }
}

TEST(Uart, ASecondByteBeforeTheFirstIsReadOverrunsIt) {
    UartBench b;
    b.uart.receiveCharacter(0x01);
    b.uart.receiveCharacter(0x02);
    EXPECT_EQ(b.in(LSR) & (LSR_DR | LSR_OE), LSR_DR | LSR_OE);
    EXPECT_EQ(b.in(LSR)&LSR_OE, 0);  // cleared by the read
    EXPECT_EQ(b.in(RBR), 0x02);
    EXPECT_EQ(b.in(LSR)&LSR_DR, 0);
    EXPECT_EQ(b.uart.overruns(), 1u);
}

TEST(Uart, Out2GatesTheIrqLineAndLoopbackHoldsItLow) {
    UartBench b;
    b.out(IER, 0x01);
    b.uart.receiveCharacter(0x90);
    EXPECT_FALSE(b.uart.irqLine());
    EXPECT_FALSE(b.pc.pic().master().line(4));
    b.out(MCR, 0x08);
    EXPECT_TRUE(b.uart.irqLine());
    EXPECT_TRUE(b.pc.pic().master().line(4));
    b.out(MCR, 0x18);
    EXPECT_FALSE(b.uart.irqLine());
    b.out(MCR, 0x08);
    b.in(RBR);
    EXPECT_FALSE(b.uart.irqLine());
}

TEST(Uart, LoopbackFeedsTheReceiverAndMirrorsTheModemLines) {
    UartBench b;
    b.program(3, 0x03);
    b.out(MCR, 0x10 | 0x01 | 0x04);          // loopback, DTR, OUT1
    EXPECT_EQ(b.in(MSR)&0xF0, 0x20 | 0x40);  // DSR and RI
    b.out(RBR, 0xA5);
    b.pc.scheduler().advance(b.uart.characterTime());
    EXPECT_EQ(b.in(LSR)&LSR_DR, LSR_DR);
    EXPECT_EQ(b.in(RBR), 0xA5);
    EXPECT_TRUE(b.line.log().empty());  // nothing went on the wire
}

// In loopback the modem outputs drive the modem status inputs, with their change bits and the
// modem-status interrupt as real inputs would (the IRQ line itself stays low in loopback).
TEST(Uart, LoopbackModemControlChangesSetTheDeltasAndTheModemStatusInterrupt) {
    UartBench b;
    b.out(IER, 0x08);
    b.out(MCR, 0x10);
    EXPECT_EQ(b.in(MSR), 0x00);
    struct Step {
        uint8_t mcr, iir, msr;
    };
    const Step steps[] = {
        {0x11, 0x00, 0x22},  // DTR on: DSR with DDSR
        {0x13, 0x00, 0x31},  // RTS on: CTS with DCTS
        {0x17, 0x01, 0x70},  // OUT1 on: RI, and no TERI on its leading edge
        {0x13, 0x00, 0x34},  // OUT1 off: TERI on its trailing edge
        {0x1B, 0x00, 0xB8},  // OUT2 on: DCD with DDCD
        {0x10, 0x00, 0x0B},  // all off: DCTS, DDSR and DDCD
    };
    for (const Step& s : steps) {
        b.out(MCR, s.mcr);
        EXPECT_EQ(b.in(IIR), s.iir) << int(s.mcr);  // 0x00: modem status pending
        EXPECT_FALSE(b.uart.irqLine());
        EXPECT_EQ(b.in(MSR), s.msr) << int(s.mcr);
        EXPECT_EQ(b.in(IIR), 0x01) << int(s.mcr);  // the read cleared the deltas
    }
    b.out(MCR, 0x10);  // no change, no delta
    EXPECT_EQ(b.in(IIR), 0x01);
    // Leaving loopback shows the far end's lines again, which counts as their change.
    b.uart.setModemInputs(0x30);
    EXPECT_EQ(b.in(MSR), 0x00);  // unseen in loopback
    b.out(MCR, 0x00);
    EXPECT_EQ(b.in(MSR), 0x33);
}

TEST(Uart, ScratchRegisterOnlyOnA16450AndIerHighBitsReadZero) {
    Pc::Options o;
    o.ports[1].chip = UartChip::Ins8250;
    Pc pc(o);
    pc.busWrite(0x3F8 + SCR, 0x5A);
    pc.busWrite(0x2F8 + SCR, 0x5A);
    EXPECT_EQ(pc.busRead(0x3F8 + SCR), 0x5A);
    EXPECT_EQ(pc.busRead(0x2F8 + SCR), 0xFF);
    pc.busWrite(0x3F8 + IER, 0xFF);
    EXPECT_EQ(pc.busRead(0x3F8 + IER), 0x0F);
}

TEST(Uart, CharacterTimeFollowsDivisorAndFormat) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        Nanoseconds time;
    };
    const Case cases[] = {
        {3, 0x03, 260417},      // 38400 8N1: 10 bits
        {1, 0x03, 86806},       // 115200
        {12, 0x03, 1041667},    // 9600
        {384, 0x03, 33333333},  // 300
        {3, 0x1E, 286458},      // 7E2: 1 + 7 + 1 + 2 = 11 bits
        {3, 0x04, 195313},      // 5 data bits, 1.5 stop bits: 7.5 bits
        {3, 0x00, 182292},      // 5N1: 7 bits
    };
    for (const auto& c : cases) {
        UartBench b;
        b.program(c.divisor, c.lcr);
        EXPECT_EQ(b.uart.characterTime(), c.time) << c.divisor << " " << int(c.lcr);
    }
}

TEST(Uart, TransmitterHoldsOneByteWhileTheShifterSendsAnother) {
    UartBench b;
    b.program(3, 0x03);
    Nanoseconds t0 = b.pc.now();
    b.out(RBR, 0x11);
    EXPECT_EQ(b.in(LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE);  // moved to the shifter
    b.out(RBR, 0x22);
    EXPECT_EQ(b.in(LSR) & (LSR_THRE | LSR_TEMT), 0);
    b.pc.scheduler().advance(2 * b.uart.characterTime());
    EXPECT_EQ(b.in(LSR) & (LSR_THRE | LSR_TEMT), LSR_THRE | LSR_TEMT);
    ASSERT_EQ(b.line.log().size(), 2u);
    // The first byte reaches the far end one character time after its write.
    EXPECT_EQ(b.line.log()[0].time, t0 + kMicrosecond + 260417);
    EXPECT_EQ(b.line.log()[1].time, b.line.log()[0].time + 260417);
}

// With fewer than eight data bits the high bits of a written byte never reach the line.
TEST(Uart, OnlyTheProgrammedDataBitsLeaveTheTransmitter) {
    for (uint8_t lcr = 0; lcr < 4; ++lcr) {
        UartBench b;
        b.program(3, lcr);
        b.out(RBR, 0xFF);
        b.pc.scheduler().advance(kMillisecond);
        EXPECT_EQ(b.line.transmitted(),
                  (std::vector<uint8_t>{static_cast<uint8_t>(0xFF >> (3 - lcr))}))
            << int(lcr);
    }
}

TEST(SerialLine, ScriptedBytesArriveAtLineRateAndTheLoopbackPlugEchoes) {
    UartBench b;
    b.program(3, 0x03);
    b.line.send({0x90, 0x3C, 0x64}, 10000);
    b.pc.scheduler().advance(kMillisecond);
    ASSERT_EQ(b.line.log().size(), 3u);
    EXPECT_EQ(b.line.log()[0].time, 10000 + 260417u);
    EXPECT_EQ(b.line.log()[2].time, 10000 + 3 * 260417u);
    EXPECT_TRUE(b.line.log()[0].toPc);
    EXPECT_EQ(b.uart.overruns(), 2u);  // nobody read: each byte overran the one before
    EXPECT_EQ(b.in(RBR), 0x64);

    b.line.setFarEnd(SerialLine::FarEnd::Loopback);
    b.line.clearLog();
    b.out(RBR, 0xF8);
    b.pc.scheduler().advance(kMillisecond);
    ASSERT_EQ(b.line.log().size(), 2u);  // out, and back in at the same instant
    EXPECT_FALSE(b.line.log()[0].toPc);
    EXPECT_TRUE(b.line.log()[1].toPc);
    EXPECT_EQ(b.line.log()[0].time, b.line.log()[1].time);
    EXPECT_EQ(b.in(RBR), 0xF8);
}

TEST(SerialLine, BytesInPlaceFollowTheQueueAsTheirRangeGrowsAndAnIdleLineStartsOnGrowth) {
    UartBench b;
    b.program(3, 0x03);
    const uint8_t bytes[] = {0x90, 0x3C, 0x64, 0x80};
    b.line.send({0xF8}, 10000);
    b.line.sendInPlace(bytes, bytes + 2, 0);
    b.pc.scheduler().advance(kMillisecond);
    EXPECT_EQ(b.line.inPlaceNext(), bytes + 2);
    EXPECT_TRUE(b.line.farEndIdle());
    Nanoseconds grown = b.pc.scheduler().now();
    b.line.growInPlace(bytes + 4);  // the line is idle: it starts at once
    b.pc.scheduler().advance(kMillisecond);
    std::vector<uint8_t> values;
    for (const WireByte& w : b.line.log()) values.push_back(w.value);
    EXPECT_EQ(values, (std::vector<uint8_t>{0xF8, 0x90, 0x3C, 0x64, 0x80}));
    ASSERT_EQ(b.line.log().size(), 5u);
    EXPECT_EQ(b.line.log()[2].time, 10000 + 3 * 260417u);  // back to back after the queue
    EXPECT_EQ(b.line.log()[3].time, grown + 260417u);
    EXPECT_EQ(b.line.inPlaceNext(), bytes + 4);
}

// The far end's queue is topped up while some of it still waits, as a long incoming stream is:
// every byte follows on in order, back to back.
TEST(SerialLine, BytesQueuedWhileOthersWaitFollowThemInOrderBackToBack) {
    UartBench b;
    b.program(3, 0x03);
    b.line.send({1, 2, 3, 4}, 10000);
    b.pc.scheduler().advance(10000 + 2 * 260417 + 1000);  // two in, the third on the wire
    b.line.send({5, 6, 7}, 0);
    b.pc.scheduler().advance(2 * 260417);
    b.line.send({8, 9}, 0);
    b.pc.scheduler().advance(10 * kMillisecond);
    std::vector<uint8_t> values;
    for (const WireByte& w : b.line.log()) values.push_back(w.value);
    EXPECT_EQ(values, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(b.line.log().size(), 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(b.line.log()[i].time, 10000 + (i + 1) * 260417u) << i;
    EXPECT_TRUE(b.line.farEndIdle());
}

}  // namespace
}  // namespace oxal::pc
