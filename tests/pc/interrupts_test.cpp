// The 8259A pair and the processor's dispatch of interrupts.
#include <gtest/gtest.h>

#include "machine.h"
#include "pc/pc.h"
#include "support/testing.h"

namespace oxal::pc {
namespace {

TEST(Pic, FullyNestedPriorityWithSpecificAndNonSpecificEoi) {
    PicPair pic;
    pic.write(0x21, 0x00);
    pic.setIrq(4, true);
    pic.setIrq(3, true);
    EXPECT_EQ(pic.acknowledge(), 0x0B);    // IRQ 3 before IRQ 4
    EXPECT_FALSE(pic.interruptPending());  // IRQ 4 waits while 3 is in service
    pic.setIrq(5, true);
    EXPECT_FALSE(pic.interruptPending());  // and so does a lower line raised meanwhile
    pic.setIrq(1, true);
    EXPECT_TRUE(pic.interruptPending());  // a higher priority nests
    EXPECT_EQ(pic.acknowledge(), 0x09);
    pic.write(0x20, 0x20);  // non-specific: the highest in service, IRQ 1
    EXPECT_EQ(pic.master().isr(), 0x08);
    pic.write(0x20, 0x63);  // specific for line 3
    EXPECT_EQ(pic.master().isr(), 0x00);
    EXPECT_EQ(pic.acknowledge(), 0x0C);
}

TEST(Pic, EdgeTriggeredALineHeldHighRequestsOnce) {
    PicPair pic;
    pic.write(0x21, 0x00);
    pic.setIrq(4, true);
    EXPECT_EQ(pic.acknowledge(), 0x0C);
    pic.write(0x20, 0x64);
    EXPECT_FALSE(pic.interruptPending());  // still high, no new edge
    pic.setIrq(4, true);                   // driven high again: still no edge
    EXPECT_FALSE(pic.interruptPending());
    pic.setIrq(4, false);
    pic.setIrq(4, true);
    EXPECT_TRUE(pic.interruptPending());
}

// The request latch is transparent until the acknowledge: a line that falls before it
// withdraws the request; one that falls once acknowledged leaves the interrupt in service.
TEST(Pic, ARequestWhoseLineFallsBeforeTheAcknowledgeVanishes) {
    PicPair pic;
    pic.write(0x21, 0x00);
    pic.setIrq(4, true);
    EXPECT_TRUE(pic.interruptPending());
    pic.setIrq(4, false);
    EXPECT_FALSE(pic.interruptPending());
    EXPECT_EQ(pic.master().irr(), 0x00);
    // Nothing left to acknowledge: the spurious answer, line 7 with nothing in service.
    EXPECT_EQ(pic.acknowledge(), 0x0F);
    EXPECT_EQ(pic.master().isr(), 0x00);
    // A request that waits behind one in service vanishes the same way.
    pic.setIrq(3, true);
    EXPECT_EQ(pic.acknowledge(), 0x0B);
    pic.setIrq(4, true);
    pic.setIrq(4, false);
    pic.setIrq(3, false);
    pic.write(0x20, 0x63);
    EXPECT_FALSE(pic.interruptPending());
    EXPECT_EQ(pic.master().irr(), 0x00);
    // On the slave the cascade line follows.
    pic.write(0xA1, 0x00);
    pic.setIrq(10, true);
    EXPECT_TRUE(pic.interruptPending());
    pic.setIrq(10, false);
    EXPECT_FALSE(pic.interruptPending());
}

// ICW1 with SNGL set: ICW2 and then ICW4 (when asked for), no ICW3; without it, all three.
TEST(Pic, InitialisationTakesIcw3OnlyInCascadeMode) {
    struct Case {
        uint8_t icw1;
        std::vector<uint8_t> words;  // written to the data port after ICW1
        uint8_t imr;                 // the last word lands in the mask
    };
    const Case cases[] = {
        {0x13, {0x08, 0x01, 0x5A}, 0x5A},        // single, ICW4: ICW2, ICW4, then OCW1
        {0x12, {0x08, 0x5A}, 0x5A},              // single, no ICW4
        {0x11, {0x08, 0x04, 0x01, 0x5A}, 0x5A},  // cascade, ICW4
        {0x10, {0x08, 0x04, 0x5A}, 0x5A},        // cascade, no ICW4
    };
    for (const Case& c : cases) {
        PicPair pic;
        pic.write(0x20, c.icw1);
        for (uint8_t w : c.words) pic.write(0x21, w);
        EXPECT_EQ(pic.master().imr(), c.imr) << int(c.icw1);
        EXPECT_EQ(pic.master().vectorBase(), 0x08) << int(c.icw1);
    }
}

TEST(Pic, MaskedRequestsWaitAndTheSlaveCascadesOnLineTwo) {
    PicPair pic;  // BIOS masks: master 0xF8, slave 0xFF
    pic.setIrq(10, true);
    EXPECT_FALSE(pic.interruptPending());
    pic.write(0xA1, 0xFB);
    EXPECT_TRUE(pic.interruptPending());
    EXPECT_EQ(pic.acknowledge(), 0x72);
    EXPECT_EQ(pic.master().isr(), 0x04);
    EXPECT_EQ(pic.slave().isr(), 0x04);
    pic.write(0xA0, 0x62);
    pic.write(0x20, 0x62);
    EXPECT_EQ(pic.master().isr() | pic.slave().isr(), 0);
    // OCW3 selects which register the command port reads.
    pic.write(0x20, 0x0B);
    EXPECT_EQ(pic.read(0x20), 0x00);
}

// ICW1 to ICW4 as the BIOS gives them: the vector base comes from ICW2, and ICW1 leaves every
// line unmasked with nothing requested or in service.
TEST(Pic, InitialisationSetsTheVectorBase) {
    PicPair pic;
    pic.setIrq(3, true);
    for (uint8_t icw : {0x11, 0x50, 0x04, 0x01}) pic.write(icw == 0x11 ? 0x20 : 0x21, icw);
    EXPECT_EQ(pic.master().imr(), 0x00);
    EXPECT_FALSE(pic.interruptPending());  // the request before ICW1 is gone
    pic.setIrq(4, true);
    EXPECT_EQ(pic.acknowledge(), 0x54);
}

// The processor takes an interrupt only with IF set and only at a boundary.
TEST(Dispatch, InterruptsWaitForTheFlagAndNestInTheHandler) {
    testing::TestMachine t("[OXALMID.DRV]\n");  // no driver port: COM1 is ours
    Machine& m = *t;
    Pc& pc = m.pc();
    std::vector<std::string> trace;
    pc.vectors()[0x0C] = pc.code().add(
        [&] {
            trace.push_back("irq4 if=" + std::to_string(m.execution().interruptsEnabled()));
            m.execution().in(0x3F8);  // read the byte
            m.execution().out(0x20, 0x64);
        },
        "test handler");
    m.execution().out(0x21, 0xE8);
    m.execution().out(0x3F9, 0x01);
    m.execution().out(0x3FC, 0x08);
    m.execution().disable();
    pc.uart(0)->receiveCharacter(0x42);
    m.execution().in(0x3FD);  // a boundary with IF clear: nothing taken
    EXPECT_TRUE(trace.empty());
    m.execution().enable();  // STI is a boundary
    EXPECT_EQ(trace, std::vector<std::string>{"irq4 if=0"});
    EXPECT_TRUE(m.execution().interruptsEnabled());  // IRET put IF back
    // While idle, a byte from the line is taken as soon as it arrives.
    pc.line(0)->sendAt(m.now(), 0x43);
    m.runFor(2 * kMillisecond);  // one character at the BIOS's 9600 baud
    EXPECT_EQ(trace.size(), 2u);
}

TEST(Pit, Channel2Mode0CountsFromTheNextClockAndHoldsItsOutput) {
    Scheduler s;
    Pit8254 pit(s);
    pit.write(0x61, 0x01);  // gate on
    pit.write(0x43, 0xB0);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0);  // the control word drives the output low
    pit.write(0x42, 0xA9);
    pit.write(0x42, 0x04);  // 1193 clocks
    // Terminal count 1193 clocks after the first edge following the load: the load at 0 is
    // on an edge, so the count starts at the next one (838 ns) and ends at 1194 clocks.
    s.advanceTo(1000600);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0);
    s.advanceTo(1000700);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0x20);
    s.advance(kSecond);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0x20);  // and stays high
    // The gate pauses counting.
    pit.write(0x43, 0xB0);
    pit.write(0x42, 0x10);
    pit.write(0x42, 0x00);
    pit.write(0x61, 0x00);
    s.advance(kMillisecond);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0);
    pit.write(0x61, 0x01);
    s.advance(16 * 839 + 839);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0x20);
}

// Mode 0 without a new control word: a new count drives the output low again, from its first
// byte, until the new count runs out.
TEST(Pit, Channel2Mode0ANewCountDrivesTheOutputLowUntilItRunsOut) {
    Scheduler s;
    Pit8254 pit(s);
    pit.write(0x61, 0x01);
    pit.write(0x43, 0xB0);
    pit.write(0x42, 0x10);
    pit.write(0x42, 0x00);
    s.advance(kMillisecond);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0x20);
    pit.write(0x42, 0x20);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0);  // low from the first byte
    s.advance(kMillisecond);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0);  // not counting until the second
    pit.write(0x42, 0x00);
    s.advance(32 * 839);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0);
    s.advance(2 * 839);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0x20);
    // One-byte counts (low byte only) do the same.
    pit.write(0x43, 0x90);
    pit.write(0x42, 0x08);
    s.advance(kMillisecond);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0x20);
    pit.write(0x42, 0x08);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0);
    s.advance(kMillisecond);
    EXPECT_EQ(pit.read(0x61) & 0x20, 0x20);
}

TEST(Pit, PortBKeepsItsLowBitsAndTogglesRefresh) {
    Scheduler s;
    Pit8254 pit(s);
    pit.write(0x61, 0xFF);
    EXPECT_EQ(pit.read(0x61) & 0x0F, 0x0F);
    uint8_t first = pit.read(0x61) & 0x10;
    s.advance(15085);
    EXPECT_NE(pit.read(0x61) & 0x10, first);
}

TEST(Scheduler, EventsRunInTimeOrderAndEqualTimesInSchedulingOrder) {
    Scheduler s;
    std::string order;
    s.at(20, [&] { order += "c"; });
    s.at(10, [&] { order += "a"; });
    auto id = s.at(15, [&] { order += "x"; });
    s.at(10, [&] { order += "b"; });
    s.cancel(id);
    s.advance(100);
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(s.now(), 100u);
}

}  // namespace
}  // namespace oxal::pc
