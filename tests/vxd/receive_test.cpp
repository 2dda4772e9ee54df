// The real interrupt, the ring, the System Exclusive hold-off, and the virtual IRQ in the VM.
#include <algorithm>

#include "vxd_fixture.h"

namespace oxal::testing {
namespace {

// What one burst left behind, and how the interrupt runs ended.
struct Burst {
    uint8_t rbr, lsr, pending;
    std::vector<uint16_t> ring;
    int eois;         // runs of HardwareInterrupt that ended the real interrupt
    size_t idleTail;  // idle IIR reads between the data read of byte `from` and the last EOI
};

Burst Receive(const std::vector<uint8_t>& bytes, size_t from) {
    VxdMachine v;
    v.TakePort();
    DisableInterrupts();  // the VM takes nothing: what came in stays to be looked at
    v.StartLog();
    v.Send(bytes);
    Burst b{v.x().VirtualRbr, v.x().VirtualLsr, v.x().PendingInterrupts, v.Ring(), 0, 0};
    size_t reads = 0;
    bool counting = false;
    for (const auto& a : v.m().pc().busLog()) {
        if (a.port == 0x3F8 && !a.write && reads++ == from) counting = true;
        if (a.port == 0x3FA && !a.write && (a.value & 1) && counting) ++b.idleTail;
        // The edges of the bytes polled in while the IRQ was in service withdrew their
        // requests as the reads took the bytes: no unclaimed interrupt follows the EOI.
        if (a.port == 0x20 && a.write && a.value == 0x64) {
            ++b.eois;
            counting = false;
        }
    }
    return b;
}

TEST(HardwareInterrupt, OneByteGoesToTheVirtualReceiverAndRaisesReceivedData) {
    Burst b = Receive({0x90}, 0);
    EXPECT_EQ(b.rbr, 0x90);
    EXPECT_EQ(b.lsr, 0x01);
    EXPECT_EQ(b.pending, 0x01);
    EXPECT_TRUE(b.ring.empty());
    EXPECT_EQ(b.eois, 1);
    EXPECT_EQ(b.idleTail, 1u);  // no window: one idle poll
}

TEST(HardwareInterrupt, HoldsOffThroughSystemExclusiveAndMarksItsBytes) {
    VxdMachine probe;
    const size_t window = probe.x().HoldOffPollCount + 1;
    probe.machine.reset();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t restartAt;  // the byte that last opened or restarted the window
        uint8_t rbr;
        std::vector<uint16_t> ring;
        size_t idleTail;
    };
    const Case cases[] = {
        {"F0 opens, its bytes to the first F7 are marked",
         {0xF0, 0x41, 0x10, 0xF7},
         3,
         0xF0,
         {0x8141, 0x8110, 0x81F7},
         window},
        {"a byte after that F7 is unmarked and restarts nothing",
         {0xF0, 0x41, 0xF7, 0x22},
         2,
         0xF0,
         {0x8141, 0x81F7, 0x0122},
         window},
        {"a new F0 restarts the window, neither it nor what follows is marked",
         {0xF0, 0x41, 0xF7, 0xF0, 0x33, 0xF7},
         3,
         0xF0,
         {0x8141, 0x81F7, 0x01F0, 0x0133, 0x01F7},
         window},
        {"a lone F7 opens nothing", {0xF7}, 0, 0xF7, {}, 1},
        {"two F0 in a row: the second is marked and restarts",
         {0xF0, 0xF0, 0x41},
         2,
         0xF0,
         {0x81F0, 0x8141},
         window},
        {"a real-time byte inside is marked and ends nothing",
         {0xF0, 0x41, 0xF8, 0x42},
         3,
         0xF0,
         {0x8141, 0x81F8, 0x8142},
         window},
        {"nor does it restart the window",
         {0xF0, 0x41, 0xF8, 0xFE},
         1,
         0xF0,
         {0x8141, 0x81F8, 0x81FE},
         window},
        {"another status ends it as an F7 does",
         {0xF0, 0x41, 0x90, 0x3C, 0x64},
         2,
         0xF0,
         {0x8141, 0x8190, 0x013C, 0x0164},
         window},
        {"so does an undefined one",
         {0xF0, 0x41, 0xF4, 0x22},
         2,
         0xF0,
         {0x8141, 0x81F4, 0x0122},
         window},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Burst b = Receive(c.bytes, c.restartAt);
        EXPECT_EQ(b.rbr, c.rbr);
        EXPECT_EQ(b.lsr, 0x01);
        EXPECT_EQ(b.pending, 0x01);  // only the unmarked byte in VirtualRbr raised it
        EXPECT_EQ(b.ring, c.ring);
        EXPECT_EQ(b.eois, 1);  // one run took them all
        EXPECT_EQ(b.idleTail, c.idleTail);
    }
}

// A full ring keeps what it holds, in order: what does not fit is lost, counted, and told of
// with the next byte that is kept, as a 16450 tells of an overrun.
TEST(HardwareInterrupt, AFullRingLosesWhatDoesNotFitAndTheNextByteKeptCarriesTheOverrun) {
    VxdMachine v;
    v.TakePort();
    DisableInterrupts();
    v.x().VirtualRbr = 0x11;
    v.x().VirtualLsr = 0x01;
    for (uint16_t i = 0; i < kRingEntries; ++i) v.x().RingEntries[i] = 0x0100 | (i & 0x7F);
    v.x().RingCount = kRingEntries;
    v.x().RingReadIndex = v.x().RingWriteIndex = 7;
    v.Send({0x99, 0x9A});
    EXPECT_EQ(+v.x().RingCount, kRingEntries);
    EXPECT_EQ(+v.x().RingEntries[7], 0x0107);  // the oldest waits as it was
    EXPECT_EQ(+v.x().RingWriteIndex, 7);
    EXPECT_EQ(+v.x().RingLostCount, 2u);
    EXPECT_EQ(OxalvxdRingLost(v.k().portRecord(0)), 2u);
    EXPECT_EQ(InPortByte(0x3F8), 0x11);
    EXPECT_EQ(InPortByte(0x3FD), 0x61);  // nothing was lost before 0x11
    EXPECT_EQ(+v.x().VirtualRbr, 0x07);
    v.Send({0x55, 0x56});  // room for one: 0x55 tells of the loss, 0x56 is lost
    EXPECT_EQ(+v.x().RingEntries[7], 0x0355);
    EXPECT_EQ(+v.x().RingLostCount, 3u);
    EXPECT_EQ(+v.x().RingOverrun, 0x02);  // for the byte kept after 0x56
    // A DTR drop throws everything away on purpose: nothing of it is told of later.
    OutPortByte(0x3FC, 0x0A);
    EXPECT_EQ(+v.x().RingOverrun, 0x00);
    EXPECT_EQ(+v.x().RingLostCount, 3u);
}

TEST(HardwareInterrupt, AnInterruptTheUartDidNotRaiseIsNotOursAndIsNotEnded) {
    VxdMachine v;
    v.TakePort();
    v.StartLog();
    uint32_t result = IRQ_HANDLED;
    v.k().runInRing0([&] {
        DisableInterrupts();
        result = HardwareInterrupt(v.k().portRecord(0));
        EnableInterrupts();
    });
    EXPECT_EQ(result, IRQ_NOT_MINE);
    EXPECT_EQ(Accesses(v.m().pc().busLog()), (std::vector<Access>{R(0x3FA, 0x01)}));
}

// The UART's other two causes, enabled by the VM through the trap: a modem-status change is
// read from MSR and kept for the VM, a transmitter-empty one is only recorded.
TEST(HardwareInterrupt, ModemStatusAndTransmitterEmptyReachTheVirtualUart) {
    struct Case {
        const char* what;
        uint8_t ier;
        std::function<void(VxdMachine&)> raise;
        uint8_t iir, msr;
    };
    const Case cases[] = {
        {"modem status", 0x09, [](VxdMachine& v) { v.m().pc().uart(0)->setModemInputs(0x10); },
         0x00, 0x11},
        {"transmitter empty", 0x03, [](VxdMachine&) {}, 0x02, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VxdMachine v;
        v.TakePort();
        DisableInterrupts();  // the VM takes nothing: the test reads the virtual registers
        OutPortByte(0x3F9, c.ier);
        c.raise(v);
        v.m().runFor(pc::kMillisecond);
        EXPECT_EQ(v.m().pc().uart(0)->irqLine(), false);  // serviced
        EXPECT_EQ(InPortByte(0x3FA), c.iir);
        EXPECT_EQ(InPortByte(0x3FE), c.msr);
        EXPECT_EQ(InPortByte(0x3FA), 0x01);
    }
}

// A 16450 keeps its change bits until MSR is read: two changes before the VM's read both show.
TEST(HardwareInterrupt, ModemStatusChangesGatherUntilTheVmReadsMsr) {
    VxdMachine v;
    v.TakePort();
    DisableInterrupts();
    OutPortByte(0x3F9, 0x09);
    v.m().pc().uart(0)->setModemInputs(0x10);  // CTS
    v.m().runFor(pc::kMillisecond);
    v.m().pc().uart(0)->setModemInputs(0x30);  // and DSR
    v.m().runFor(pc::kMillisecond);
    EXPECT_EQ(InPortByte(0x3FA), 0x00);
    EXPECT_EQ(InPortByte(0x3FE), 0x33);
    EXPECT_EQ(InPortByte(0x3FE), 0x30);
    EXPECT_EQ(InPortByte(0x3FA), 0x01);
}

// With the latch open at the UART, base + 0 is the latch's low byte: the byte is read with the
// latch closed for the read and the VM's LCR put back, whether the VM opened the latch through
// the trap or, with its IRQ masked, as the driver's enable does, straight at the UART.
TEST(HardwareInterrupt, AByteArrivingWhileTheVmHasTheDivisorLatchOpenIsReadFromTheReceiver) {
    for (bool trapped : {true, false}) {
        SCOPED_TRACE(trapped ? "through the trap" : "at the UART");
        VxdMachine v;
        v.TakePort();
        std::vector<uint8_t> got;
        v.DrainLikeTheDriver(&got);
        if (!trapped) OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) | 0x10));
        OutPortByte(0x3FB, 0x80);
        v.StartLog();
        v.m().pc().uart(0)->receiveCharacter(0x42);
        v.m().runFor(pc::kMillisecond);
        EXPECT_EQ(v.UartLog(), (std::vector<Access>{R(0x3FA, 0x04), R(0x3FD, 0x61), R(0x3FB, 0x80),
                                                    W(0x3FB, 0x00), R(0x3F8, 0x42), W(0x3FB, 0x80),
                                                    R(0x3FA, 0x01)}));
        EXPECT_EQ(+v.x().VirtualRbr, 0x42);
        EXPECT_EQ(+v.x().VirtualLsr, 0x01);
        EXPECT_TRUE(v.Ring().empty());
        // The VM goes on programming the latch it left open, then closes it.
        OutPortByte(0x3F9, 0x00);
        OutPortByte(0x3F8, 0x0C);
        OutPortByte(0x3FB, 0x03);
        EXPECT_EQ(v.m().pc().uart(0)->divisor(), 0x0C);
        EXPECT_EQ(v.m().pc().uart(0)->lcr(), 0x03);
        if (!trapped) OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) & ~0x10));
        EXPECT_EQ(got, (std::vector<uint8_t>{0x42}));
    }
}

TEST(VirtualInterrupt, ReachesTheVmAfterTheRealEndOfInterrupt) {
    VxdMachine v;
    v.TakePort();
    std::vector<uint8_t> got;
    pc::Nanoseconds eoiBefore = 0;
    size_t logAtEntry = 0;
    v.OnIrq4([&] {
        logAtEntry = v.m().pc().busLog().size();
        for (const auto& a : v.m().pc().busLog())
            if (a.port == 0x20 && a.write && a.value == 0x64) eoiBefore = a.time;
        got.push_back(InPortByte(0x3F8));
        OutPortByte(0x20, 0x64);
    });
    v.StartLog();
    v.Send({0x90});
    EXPECT_EQ(got, (std::vector<uint8_t>{0x90}));
    EXPECT_NE(eoiBefore, 0u);
    EXPECT_GT(logAtEntry, 0u);
    EXPECT_EQ(v.k().vm(v.k().systemVm()).delivered, 1u);
    EXPECT_EQ(v.k().getCompleteStatus(v.irq(), v.k().systemVm()), 0u);  // request withdrawn
}

TEST(VirtualInterrupt, IsNotRequestedWhileOut2IerOrTheLatchHoldsItBackAndIsOnceLetThrough) {
    struct Case {
        const char* what;
        std::function<void(VxdMachine&)> block, unblock;
    };
    // The VM's OUT2 goes through the trap (the UART keeps its own on). The latch is opened in
    // the shadow alone: through the trap it would open the UART's too, and a byte arriving then
    // could not be read from the data register.
    const Case cases[] = {
        {"OUT2 off", [](VxdMachine&) { OutPortByte(0x3FC, 0x03); },
         [](VxdMachine&) { OutPortByte(0x3FC, 0x0B); }},
        {"divisor latch", [](VxdMachine& v) { v.x().LcrShadow = 0x83; },
         [](VxdMachine&) { OutPortByte(0x3FB, 0x03); }},
        {"received data off in IER", [](VxdMachine&) { OutPortByte(0x3F9, 0x00); },
         [](VxdMachine&) { OutPortByte(0x3F9, 0x01); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VxdMachine v;
        v.TakePort();
        std::vector<uint8_t> got;
        int calls = 0;
        v.DrainLikeTheDriver(&got, &calls);
        c.block(v);
        v.Send({0x90});
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(+v.x().PendingInterrupts, 0x01);  // collected, not requested
        EXPECT_EQ(v.k().getCompleteStatus(v.irq(), v.k().systemVm()), 0u);
        // The write that lets it through requests it, as the UART's line would rise with
        // OUT2: the byte waits for no further input.
        c.unblock(v);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(got, (std::vector<uint8_t>{0x90}));
        v.Send({0x80});
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(got, (std::vector<uint8_t>{0x90, 0x80}));
    }
}

TEST(VirtualInterrupt, WaitsForTheInterruptReturnWhileTheHandlerRuns) {
    VxdMachine v;
    v.TakePort();
    std::vector<uint8_t> got;
    std::vector<uint32_t> statusInside;
    int calls = 0;
    v.OnIrq4([&] {
        if (calls++ == 0) {
            v.m().spend(pc::kMillisecond);  // a second byte arrives meanwhile
            statusInside.push_back(v.k().getStatus(v.irq(), v.k().systemVm()));
        }
        InPortByte(0x3FA);
        got.push_back(InPortByte(0x3F8));  // one byte only, then return
        OutPortByte(0x20, 0x64);
    });
    v.Send({0x90, 0x3C});
    // The second byte came while the return was pending; the return itself asked again.
    EXPECT_EQ(statusInside, (std::vector<uint32_t>{VPICD_Stat_IRET_Pending}));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x90, 0x3C}));
}

// Even a handler that ends the interrupt and turns interrupts on again is never entered twice:
// what arrives meanwhile waits for its return.
TEST(VirtualInterrupt, NeverNestsTheVmsHandler) {
    VxdMachine v;
    v.TakePort();
    std::vector<uint8_t> got;
    int calls = 0, depth = 0, deepest = 0;
    v.OnIrq4([&] {
        ++calls;
        deepest = std::max(deepest, ++depth);
        InPortByte(0x3FA);
        got.push_back(InPortByte(0x3F8));  // one byte only
        OutPortByte(0x20, 0x64);
        EnableInterrupts();
        if (calls == 1) v.m().spend(pc::kMillisecond);  // a second byte arrives meanwhile
        DisableInterrupts();
        --depth;
    });
    v.Send({0x90, 0x3C});
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x90, 0x3C}));
}

// A handler that takes one byte and returns without its EOI, made later from outside it: the
// bytes still waiting are asked for at that EOI, one interrupt each, with nothing more on the
// line.
TEST(VirtualInterrupt, AnEndOfInterruptAfterTheHandlersReturnAsksAgainForWhatWaits) {
    VxdMachine v;
    v.TakePort();
    std::vector<uint8_t> got;
    bool eoiInHandler = false;
    v.OnIrq4([&] {
        if ((InPortByte(0x3FA) & 0x06) == 0x04) got.push_back(InPortByte(0x3F8));
        if (eoiInHandler) OutPortByte(0x20, 0x64);
    });
    DisableInterrupts();
    v.Send({0x90, 0x3C, 0x40});
    EnableInterrupts();
    v.m().runFor(pc::kMillisecond);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x90}));
    eoiInHandler = true;
    OutPortByte(0x20, 0x64);
    v.m().runFor(pc::kMillisecond);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
    EXPECT_EQ(+v.x().VirtualLsr & 0x01, 0);
}

TEST(Trapping, MaskingInsideTheHandlerKeepsItAndOutsideDropsIt) {
    VxdMachine v;
    v.TakePort();
    VMHANDLE sys = v.k().systemVm();
    auto all = [&](bool on) {
        for (uint16_t p = 0x3F8; p < 0x3FF; ++p)
            if (v.k().localTrapping(sys, p) != on) return false;
        return true;
    };
    bool inside = false;
    v.OnIrq4([&] {
        InPortByte(0x3FA);
        InPortByte(0x3F8);
        OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) | 0x10));
        inside = all(true);
        OutPortByte(0x20, 0x64);
    });
    v.Send({0x90});
    EXPECT_TRUE(inside);
    EXPECT_TRUE(all(true));
    // Unmask and mask again outside any handler: off for all seven ports.
    OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) & ~0x10));
    EXPECT_TRUE(all(true));
    OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) | 0x10));
    EXPECT_TRUE(all(false));
    pc::Nanoseconds before = v.m().now();
    EXPECT_EQ(InPortByte(0x3FD), 0x60);
    EXPECT_EQ(v.m().now() - before, pc::kMicrosecond);  // the UART itself, no trap
}

// The VM programs the port untrapped and unmasks the IRQ with the divisor latch still open,
// closing it afterwards: its shadows are its IER, LCR and MCR, not the latch's high byte.
TEST(Trapping, AnUnmaskWithTheDivisorLatchOpenTakesTheVmsIer) {
    VxdMachine v;
    std::vector<uint8_t> got;
    v.DrainLikeTheDriver(&got);
    OutPortByte(0x3FB, 0x03);
    OutPortByte(0x3F9, 0x01);
    OutPortByte(0x3FC, 0x0B);
    OutPortByte(0x3FB, 0x80);
    OutPortByte(0x3F8, 0x03);
    OutPortByte(0x3F9, 0x00);
    v.StartLog();
    OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) & ~0x10));
    EXPECT_EQ(v.UartLog(), (std::vector<Access>{R(0x3F9, 0x00), R(0x3FB, 0x80), W(0x3FB, 0x00),
                                                R(0x3F9, 0x01), W(0x3FB, 0x80), R(0x3FC, 0x0B)}));
    EXPECT_EQ(+v.x().IerShadow, 0x01);
    EXPECT_EQ(+v.x().LcrShadow, 0x80);
    EXPECT_EQ(+v.x().McrShadow, 0x0B);
    OutPortByte(0x3FB, 0x03);
    v.Send({0x90, 0x3C, 0x40});
    EXPECT_EQ(got, (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
}

// A handler that masks the IRQ, turns the received-data interrupt off and unmasks again before
// it returns stays trapped throughout: the unmask finds the shadows as it wrote them, not the
// UART's forced bits.
TEST(Trapping, AnUnmaskInsideTheHandlerKeepsTheShadowsTheVmWrote) {
    VxdMachine v;
    v.TakePort();
    uint8_t ierInside = 0xFF, mcrInside = 0xFF;
    int calls = 0;
    v.OnIrq4([&] {
        ++calls;
        InPortByte(0x3FA);
        InPortByte(0x3F8);
        OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) | 0x10));
        OutPortByte(0x3F9, 0x00);
        OutPortByte(0x3FC, 0x03);
        OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) & ~0x10));
        ierInside = InPortByte(0x3F9);
        mcrInside = InPortByte(0x3FC);
        OutPortByte(0x20, 0x64);
    });
    v.Send({0x90});
    EXPECT_EQ(ierInside, 0x00);
    EXPECT_EQ(mcrInside, 0x03);
    EXPECT_EQ(v.m().pc().uart(0)->ier(), 0x01);  // ours, forced
    EXPECT_EQ(v.m().pc().uart(0)->mcr(), 0x0B);
    // Received-data off: the next byte is taken in but asks nothing of the VM.
    v.Send({0x80});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(+v.x().VirtualRbr, 0x80);
}

TEST(Ownership, PassingToAVmWithTheIrqMaskedEmptiesTheRingStopsTrappingLoadsItsRegisters) {
    VxdMachine v;
    v.TakePort();
    DisableInterrupts();
    VMHANDLE sys = v.k().systemVm(), vm2 = v.k().secondVm();
    // The second VM programs the port as it sees it; not the owner, it reaches only its image.
    v.StartLog();
    v.k().runInVm(vm2, [] {
        OutPortByte(0x3FB, 0x07);
        OutPortByte(0x3F9, 0x05);
        OutPortByte(0x3FC, 0x01);
        EXPECT_EQ(InPortByte(0x3F9), 0x05);
    });
    EXPECT_TRUE(v.UartLog().empty());
    v.Send({0x90, 0x3C, 0x64});
    EXPECT_EQ(+v.x().RingCount, 2);
    VPICD_Set_Int_Request(v.irq(), sys);  // a request the old owner never took
    v.k().setPortOwner(0, vm2);
    EXPECT_EQ(v.k().portOwner(0), vm2);
    EXPECT_EQ(+v.x().RingCount, 0);
    EXPECT_EQ(+v.x().VirtualLsr & 0x01, 0);
    EXPECT_EQ(+v.x().IerShadow, 0x05);
    EXPECT_EQ(+v.x().LcrShadow, 0x07);
    EXPECT_EQ(+v.x().McrShadow, 0x01);
    EXPECT_EQ(v.k().getCompleteStatus(v.irq(), sys) & VPICD_Stat_Virt_Dev_Req, 0u);
    for (uint16_t p = 0x3F8; p < 0x3FF; ++p) EXPECT_FALSE(v.k().localTrapping(vm2, p));
    // The old owner's accesses go back to the VCD, which answers them from its saved registers.
    for (uint16_t p = 0x3F8; p < 0x3FF; ++p) EXPECT_FALSE(v.k().localTrapping(sys, p));
}

// A VM that unmasks the IRQ without owning the port is not trapped: it reads neither the
// owner's bytes nor its registers, and the owner's virtual UART stays as the owner wrote it.
// Once it owns the port with the IRQ unmasked, it is trapped from then on.
TEST(Ownership, AVmThatDoesNotOwnThePortNeitherTrapsItNorTakesItsBytes) {
    VxdMachine v;
    v.TakePort();
    std::vector<uint8_t> got;
    v.DrainLikeTheDriver(&got);
    OutPortByte(0x3FC, 0x03);  // the owner's OUT2 off: the byte waits for it
    VMHANDLE sys = v.k().systemVm(), vm2 = v.k().secondVm();
    v.Send({0x90});
    uint8_t data = 0, mcr = 0;
    v.k().runInVm(vm2, [&] {
        OutPortByte(0x21, static_cast<uint8_t>(InPortByte(0x21) & ~0x10));
        data = InPortByte(0x3F8);
        mcr = InPortByte(0x3FC);
    });
    EXPECT_FALSE(v.k().localTrapping(vm2, 0x3F8));
    EXPECT_EQ(data, 0x00);
    EXPECT_EQ(mcr, 0x00);  // its own saved MCR, as the BIOS left the port
    EXPECT_EQ(+v.x().McrShadow, 0x03);
    EXPECT_EQ(+v.x().IerShadow, 0x01);
    EXPECT_EQ(+v.x().VirtualRbr, 0x90);
    EXPECT_EQ(+v.x().VirtualLsr, 0x01);
    OutPortByte(0x3FC, 0x0B);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x90}));
    v.k().setPortOwner(0, vm2);
    for (uint16_t p = 0x3F8; p < 0x3FF; ++p) {
        EXPECT_TRUE(v.k().localTrapping(vm2, p));
        EXPECT_FALSE(v.k().localTrapping(sys, p));
    }
}

// The second VM owns the port with the IRQ masked, so reaches the UART untrapped, and turns its
// receive interrupt off. Given back, the System VM has the IRQ unmasked and is trapped at once,
// with no write of its own to make: the UART must interrupt for its bytes again.
TEST(Ownership, AnOwnerGivenThePortBackWithTheIrqUnmaskedReceivesAgain) {
    VxdMachine v;
    v.TakePort();
    std::vector<uint8_t> got;
    v.DrainLikeTheDriver(&got);
    VMHANDLE sys = v.k().systemVm(), vm2 = v.k().secondVm();
    v.k().setPortOwner(0, vm2);
    v.k().runInVm(vm2, [] {
        OutPortByte(0x3FB, 0x80);  // and leaves the divisor latch open
        OutPortByte(0x3F9, 0x00);
        OutPortByte(0x3FB, 0x03);
        OutPortByte(0x3F9, 0x00);
        OutPortByte(0x3FC, 0x00);
        OutPortByte(0x3FB, 0x83);
    });
    v.StartLog();
    v.k().setPortOwner(0, sys);
    EXPECT_EQ(v.UartLog(), (std::vector<Access>{W(0x3FB, 0x03), W(0x3F9, 0x01), W(0x3FC, 0x0B)}));
    EXPECT_TRUE(v.k().localTrapping(sys, 0x3F8));
    v.Send({0x90, 0x3C, 0x40});
    EXPECT_EQ(got, (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
    EXPECT_EQ(v.m().pc().uart(0)->overruns(), 0u);
}

// The bytes of a long System Exclusive message are marked and raise nothing of their own; the
// handler takes 64 an interrupt. Every one must still come, in order, with no further input.
TEST(LongSystemExclusive, EveryByteReachesTheVmWithoutFurtherInput) {
    VxdMachine v;
    v.TakePort();
    std::vector<uint8_t> sent{0xF0};
    for (int i = 0; i < 9998; ++i) sent.push_back(static_cast<uint8_t>(i % 0x80));
    sent.push_back(0xF7);
    std::vector<uint8_t> got;
    int calls = 0;
    v.DrainLikeTheDriver(&got, &calls);
    v.Send(sent, 200 * pc::kMillisecond);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(calls, 157);  // ceil(10000 / 64)
    EXPECT_EQ(+v.x().RingCount, 0);
    EXPECT_EQ(v.m().pc().uart(0)->overruns(), 0u);
}

}  // namespace
}  // namespace oxal::testing
