// The MIDI output device as the host and an application see it: answers, notifications and the
// bytes on the wire.
#include <gtest/gtest.h>

#include <cstring>

#include "output/output_fixture.h"

namespace oxal::testing {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(OutputDevice, CapabilitiesAreCopiedUpToTheirFiftyBytes) {
    TestMachine t;
    Machine& m = *t;
    EXPECT_EQ(m.modMessage(0, MODM_GETNUMDEVS, 0, 0), 1u);
    EXPECT_EQ(midiOutGetNumDevs(), 1);

    MIDIOUTCAPS expected{};
    expected.wMid = 1;
    expected.wPid = 16;
    expected.vDriverVersion = 0x0100;
    std::strcpy(expected.szPname, "OXAL Serial Midi Driver");
    expected.wTechnology = MOD_MIDIPORT;
    expected.wChannelMask = 0xFFFF;
    const uint8_t* caps = reinterpret_cast<const uint8_t*>(&expected);

    struct Case {
        DWORD size;
        size_t copied;
    };
    // Only the low 16 bits of the size count.
    const Case cases[] = {{100, 50}, {50, 50}, {20, 20}, {1, 1}, {0, 0}, {0x10014, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        HGLOBAL block = GlobalAlloc(GHND, 100);
        FARPTR p = GlobalLock(block);
        uint8_t* buffer = static_cast<uint8_t*>(MapFarPointer(p, 100));
        std::memset(buffer, 0xCC, 100);
        EXPECT_EQ(m.modMessage(0, MODM_GETDEVCAPS, p, c.size), MMSYSERR_NOERROR);
        Bytes want(caps, caps + c.copied);
        want.resize(100, 0xCC);
        EXPECT_EQ(Bytes(buffer, buffer + 100), want);
    }
}

TEST(OutputDevice, RefusesEverythingButTheCountWhileTheDriverIsNotEnabled) {
    TestMachine t("[OXALMID.DRV]\n");  // no port: the enable is refused
    Machine& m = *t;
    ASSERT_EQ(m.enableResult(), 1);
    EXPECT_EQ(m.modMessage(0, MODM_GETNUMDEVS, 0, 0), 0u);
    for (UINT msg : {MODM_GETDEVCAPS, MODM_OPEN, MODM_CLOSE, MODM_PREPARE, MODM_UNPREPARE,
                     MODM_DATA, MODM_LONGDATA, MODM_RESET, UINT{10}}) {
        SCOPED_TRACE(msg);
        EXPECT_EQ(m.modMessage(0, msg, 0, 0), MMSYSERR_NOTENABLED);
        EXPECT_EQ(m.modMessage(1, msg, 0, 0), MMSYSERR_NOTENABLED);
    }
    // The application sees no device at all.
    EXPECT_EQ(midiOutGetNumDevs(), 0);
    HMIDIOUT h = 0x1234;
    EXPECT_EQ(midiOutOpen(&h, 0, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(h, 0);
}

TEST(OutputDevice, DeviceOneIsNoDevice) {
    TestMachine t;
    Machine& m = *t;
    for (UINT msg : {MODM_GETNUMDEVS, MODM_GETDEVCAPS, MODM_OPEN, MODM_CLOSE, MODM_PREPARE,
                     MODM_DATA, MODM_LONGDATA, MODM_RESET}) {
        SCOPED_TRACE(msg);
        EXPECT_EQ(m.modMessage(1, msg, 0, 0), MMSYSERR_BADDEVICEID);
    }
    EXPECT_EQ(+driverState.outputOpen, 0);
    HMIDIOUT h;
    EXPECT_EQ(midiOutOpen(&h, 1, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_TRUE(Wire(m).empty());
}

TEST(OutputDevice, OpensForOneClientAndNotifiesOpenAndClose) {
    TestMachine t;
    Machine& m = *t;
    OutputClient first(m, 0x11111111), second(m, 0x22222222);
    ASSERT_EQ(first.open(), MMSYSERR_NOERROR);
    ASSERT_EQ(first.notes.size(), 1u);
    EXPECT_EQ(first.notes[0].message, MOM_OPEN);
    EXPECT_EQ(first.notes[0].handle, first.handle);
    EXPECT_EQ(first.notes[0].instance, 0x11111111u);
    EXPECT_EQ(first.notes[0].p1, 0u);
    EXPECT_EQ(first.notes[0].p2, 0u);
    EXPECT_EQ(+driverState.outputOpen, 1);
    EXPECT_EQ(+driverState.outputOpenFlags, CALLBACK_FUNCTION);

    // A second open is refused and leaves the first client's fields alone.
    EXPECT_EQ(second.open(), MMSYSERR_ALLOCATED);
    EXPECT_EQ(second.handle, 0);
    EXPECT_TRUE(second.notes.empty());

    EXPECT_EQ(midiOutClose(first.handle), MMSYSERR_NOERROR);
    ASSERT_EQ(first.notes.size(), 2u);
    EXPECT_EQ(first.notes[1].message, MOM_CLOSE);
    EXPECT_EQ(first.notes[1].instance, 0x11111111u);
    EXPECT_EQ(+driverState.outputOpen, 0);
    EXPECT_EQ(+driverState.outputFlags & OUTPUT_CLAIMED, 0);

    // Closed, the device is free for the next client.
    EXPECT_EQ(second.open(), MMSYSERR_NOERROR);
    EXPECT_EQ(second.notes.size(), 1u);
    EXPECT_TRUE(Wire(m).empty());
}

constexpr DWORD kReset = 0xFFFFFFFF;  // a MODM_RESET in a sequence of short messages

struct ShortCase {
    const char* what;
    std::vector<DWORD> messages;
    Bytes wire;
};

TEST(OutputDevice, ShortMessagesGoOutWithTheirStatusCompletedFromRunningStatus) {
    const ShortCase cases[] = {
        {"note, then data only", {0x643C90, 0x4540}, {0x90, 0x3C, 0x64, 0x90, 0x40, 0x45}},
        {"data only drops its third byte",
         {0x643C90, 0x334540},
         {0x90, 0x3C, 0x64, 0x90, 0x40, 0x45}},
        {"data only right after open", {0x40, 0x4540}, {}},
        {"reset forgets the status", {0x643C90, kReset, 0x4540}, {0x90, 0x3C, 0x64}},
        {"one data byte", {0x07C5, 0x08, 0x0908}, {0xC5, 0x07, 0xC5, 0x08, 0xC5, 0x08}},
        {"channel pressure, pitch bend, control",
         {0x40D3, 0x4000E1, 0x7F07B2},
         {0xD3, 0x40, 0xE1, 0x00, 0x40, 0xB2, 0x07, 0x7F}},
        {"the clock", {0xF8}, {0xF8}},
        {"a clock with data is an ordinary message", {0x12F8}, {0xF8}},
        {"statuses that are no short message",
         {0xF0, 0xF7, 0xF4, 0xF5, 0xF9, 0xFD, 0xFE, 0xFF, 0x40},
         {}},
        {"refused statuses keep the running status",
         {0x643C90, 0x7EF0, 0xFE, 0xF7, 0x4540},
         {0x90, 0x3C, 0x64, 0x90, 0x40, 0x45}},
        {"tune request is a running status", {0xF6, 0x40}, {0xF6, 0xF6}},
        {"song position, song select, quarter frame",
         {0x2010F2, 0x05F3, 0x13F1, 0x14},
         {0xF2, 0x10, 0x20, 0xF3, 0x05, 0xF1, 0x13, 0xF1, 0x14}},
        {"real time keeps the running status",
         {0x643C90, 0xFA, 0xFC, 0x4540},
         {0x90, 0x3C, 0x64, 0xFA, 0xFC, 0x90, 0x40, 0x45}},
        {"only the bytes of the status go out",
         {0x7F7FFA, 0x7F7FC0, 0x6543F6},
         {0xFA, 0xC0, 0x7F, 0xF6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine t;
        Machine& m = *t;
        OutputClient client(m);
        ASSERT_EQ(client.open(), MMSYSERR_NOERROR);
        for (DWORD msg : c.messages) {
            if (msg == kReset)
                EXPECT_EQ(midiOutReset(client.handle), MMSYSERR_NOERROR);
            else
                EXPECT_EQ(client.send(msg), MMSYSERR_NOERROR);
        }
        m.runFor(pc::kMillisecond);  // the last two bytes leave the UART
        EXPECT_EQ(Wire(m), c.wire);
        // Every call drained what it queued and gave the pump up.
        EXPECT_EQ(+driverState.pumpIdle, 1);
        EXPECT_EQ(+driverState.queueHead, +driverState.queueTail);
        EXPECT_EQ(+driverState.pendingClocks, 0);
        EXPECT_EQ(client.notes.size(), 1u);  // MOM_OPEN only
    }
}

TEST(OutputDevice, ReopeningForgetsTheRunningStatus) {
    TestMachine t;
    Machine& m = *t;
    OutputClient client(m);
    ASSERT_EQ(client.open(), MMSYSERR_NOERROR);
    client.send(0x643C90);
    ASSERT_EQ(midiOutClose(client.handle), MMSYSERR_NOERROR);
    ASSERT_EQ(client.open(), MMSYSERR_NOERROR);
    client.send(0x4540);
    m.runFor(pc::kMillisecond);
    EXPECT_EQ(Wire(m), (Bytes{0x90, 0x3C, 0x64}));
}

TEST(OutputDevice, AShortMessageIsOnTheUartWhenTheCallReturnsAndGoesOutBackToBack) {
    TestMachine t;
    Machine& m = *t;
    OutputClient client(m);
    ASSERT_EQ(client.open(), MMSYSERR_NOERROR);
    pc::Nanoseconds character = m.pc().uart(0)->characterTime();
    ASSERT_EQ(character, 260417u);  // ten bits at 38400 baud
    pc::Nanoseconds start = m.now();
    client.send(0x643C90);
    client.send(0x4540);
    pc::Nanoseconds returned = m.now();
    m.runFor(2 * pc::kMillisecond);
    auto log = WireLog(m);
    ASSERT_EQ(log.size(), 6u);
    // The first byte starts one bus cycle after the call (its LSR poll and THR write), and the
    // rest follow with no gap, across the two messages.
    EXPECT_EQ(log[0].time, start + 2 * pc::kMicrosecond + character);
    for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].time, log[i - 1].time + character);
    // The call returns as the last byte enters the holding register: two still to shift.
    EXPECT_GT(returned, log[3].time);
    EXPECT_LT(returned, log[4].time);
}

TEST(OutputDevice, DisablingTheDriverKeepsTheOpenDeviceAndItsRunningStatus) {
    TestMachine t;
    Machine& m = *t;
    OutputClient client(m);
    ASSERT_EQ(client.open(), MMSYSERR_NOERROR);
    client.send(0x643C90);
    ASSERT_EQ(m.sendDriverMessage(DRV_DISABLE, 0, 0), 1);
    EXPECT_EQ(client.send(0x4540), MMSYSERR_NOTENABLED);
    EXPECT_EQ(midiOutGetNumDevs(), 0);
    ASSERT_EQ(m.sendDriverMessage(DRV_ENABLE, 0, 0), 0);
    EXPECT_EQ(client.send(0x4641), MMSYSERR_NOERROR);
    m.runFor(pc::kMillisecond);
    EXPECT_EQ(Wire(m), (Bytes{0x90, 0x3C, 0x64, 0x90, 0x41, 0x46}));
    // Still claimed: a second client is refused.
    OutputClient other(m);
    EXPECT_EQ(other.open(), MMSYSERR_ALLOCATED);
    EXPECT_EQ(client.notes.size(), 1u);  // no notification for the disable or the enable
}

const Bytes kSysEx = {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7};

TEST(LongMessage, IsOnTheWireDoneAndNotifiedBeforeTheCallReturns) {
    TestMachine t;
    Machine& m = *t;
    OutputClient client(m);
    ASSERT_EQ(client.open(), MMSYSERR_NOERROR);
    FARPTR h = NewHeader(client.handle, kSysEx);
    FarRecord<MIDIHDR>(h)->dwFlags |= MHDR_DONE;  // done from an earlier use
    bool returned = false;
    DWORD flagsAtDone = 0;
    bool interruptsAtDone = false;
    // Set once the first call has returned: its MOM_DONE must have come before.
    client.onNotify = [&](const Notification& n) {
        if (n.message != MOM_DONE || returned) return;
        flagsAtDone = Flags(n.p1);
        interruptsAtDone = ReadFlags() & kFlagInterrupt;
    };
    EXPECT_EQ(midiOutLongMsg(client.handle, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    returned = true;
    ASSERT_EQ(client.notes.size(), 2u);
    EXPECT_EQ(client.notes[1].message, MOM_DONE);
    EXPECT_EQ(client.notes[1].p1, h);
    EXPECT_EQ(client.notes[1].p2, 0u);
    EXPECT_EQ(client.notes[1].instance, client.instance);
    // All six bytes had gone to the UART; the last two still shifting out.
    m.runFor(pc::kMillisecond);
    EXPECT_EQ(Wire(m), kSysEx);
    EXPECT_EQ(client.notes[1].wireBytes, 4u);
    EXPECT_TRUE(flagsAtDone & MHDR_DONE);
    EXPECT_TRUE(interruptsAtDone);  // notified after the interrupt state is put back
    EXPECT_EQ(Flags(h) & (MHDR_DONE | MHDR_PREPARED | MHDR_INQUEUE), MHDR_DONE | MHDR_PREPARED);
    // Long messages leave the running status alone.
    client.send(0x643C90);
    EXPECT_EQ(midiOutLongMsg(client.handle, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    client.send(0x4540);
    m.runFor(pc::kMillisecond);
    Bytes want = kSysEx;
    want.insert(want.end(), {0x90, 0x3C, 0x64});
    want.insert(want.end(), kSysEx.begin(), kSysEx.end());
    want.insert(want.end(), {0x90, 0x40, 0x45});
    EXPECT_EQ(Wire(m), want);
}

TEST(LongMessage, UnpreparedIsRefusedAndEmptyStillComesBackDone) {
    TestMachine t;
    Machine& m = *t;
    OutputClient client(m);
    ASSERT_EQ(client.open(), MMSYSERR_NOERROR);
    FARPTR unprepared = NewHeader(client.handle, kSysEx, false);
    EXPECT_EQ(midiOutLongMsg(client.handle, unprepared, sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
    EXPECT_EQ(Flags(unprepared), 0u);

    FARPTR empty = NewHeader(client.handle, {});
    EXPECT_EQ(midiOutLongMsg(client.handle, empty, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_TRUE(Flags(empty) & MHDR_DONE);
    ASSERT_EQ(client.notes.size(), 2u);
    EXPECT_EQ(client.notes[1].message, MOM_DONE);
    EXPECT_EQ(client.notes[1].p1, empty);
    m.runFor(pc::kMillisecond);
    EXPECT_TRUE(Wire(m).empty());
}

TEST(LongMessage, AHugeBufferCrossesItsSegmentBoundary) {
    // At 115200 baud so that 64 KB take under six seconds of virtual time.
    TestMachine t("[OXALMID.DRV]\nSerialPort=1\nBaudRate=115200\n");
    Machine& m = *t;
    OutputClient client(m);
    ASSERT_EQ(client.open(), MMSYSERR_NOERROR);
    constexpr uint32_t kBlock = 0x20000;
    HGLOBAL block = GlobalAlloc(GHND, kBlock);
    FARPTR base = GlobalLock(block);
    // Tile 1 holds different bytes from tile 0 at the same offsets, so a pointer that wraps
    // within its segment instead of stepping to the next selector shows.
    auto byteAt = [](uint32_t i) { return static_cast<uint8_t>((i * 7) ^ ((i >> 16) * 0x5A)); };
    for (uint32_t tile = 0; tile < 2; ++tile) {
        FARPTR p = MakeFarPointer(static_cast<uint16_t>(SelectorOf(base) + tile * GetAhIncr()), 0);
        uint8_t* bytes = static_cast<uint8_t*>(MapFarPointer(p, 0x10000));
        for (uint32_t i = 0; i < 0x10000; ++i) bytes[i] = byteAt(tile * 0x10000 + i);
    }
    HGLOBAL hb = GlobalAlloc(GHND, sizeof(MIDIHDR));
    FARPTR h = GlobalLock(hb);
    struct Case {
        uint32_t start, length;
    };
    // From near the end of the first tile into the second; then more than 64 KB from the start.
    const Case cases[] = {{0xFFF8, 16}, {0x0000, 0x10010}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        m.pc().line(0)->clearLog();
        MIDIHDR* hdr = FarRecord<MIDIHDR>(h);
        *hdr = MIDIHDR{};
        hdr->lpData = base + c.start;  // the start stays in the first tile
        hdr->dwBufferLength = c.length;
        ASSERT_EQ(midiOutPrepareHeader(client.handle, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(client.handle, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        m.runFor(pc::kMillisecond);
        Bytes want;
        for (uint32_t i = 0; i < c.length; ++i) want.push_back(byteAt(c.start + i));
        Bytes got = Wire(m);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        EXPECT_TRUE(Flags(h) & MHDR_DONE);
    }
}

// The pump is held by a long message whose MOM_DONE callback, nested in it, queues more. When
// the pump goes on, the ring and the clock count are as the callback left them.
struct NestedFixture {
    NestedFixture() : client(*t) {
        EXPECT_EQ(client.open(), MMSYSERR_NOERROR);
        first = NewHeader(client.handle, kSysEx);
    }
    // Runs `nested` inside the first MOM_DONE of `first`, then the wire is drained.
    void run(const std::function<void()>& nested) {
        bool done = false;
        client.onNotify = [&](const Notification& n) {
            if (n.message != MOM_DONE || n.p1 != first || done) return;
            done = true;
            nested();
        };
        EXPECT_EQ(midiOutLongMsg(client.handle, first, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        t->runFor(100 * pc::kMillisecond);
        EXPECT_EQ(+driverState.pumpIdle, 1);
        EXPECT_EQ(+driverState.queueHead, +driverState.queueTail);
        EXPECT_EQ(+driverState.pendingClocks, 0);
    }
    uint8_t queued() const {
        return static_cast<uint8_t>(driverState.queueHead - driverState.queueTail);
    }
    TestMachine t;
    OutputClient client;
    FARPTR first;
};

TEST(OutputPump, ClocksGoOneAfterEachItemAndInARowWhenTheQueueIsEmpty) {
    struct Case {
        int items, clocks;
        Bytes afterSysEx;
    };
    const Case cases[] = {
        // The long message counts as the first of the five items.
        {4, 3, {0xF8, 0x91, 1, 1, 0xF8, 0x92, 2, 2, 0xF8, 0x93, 3, 3, 0x94, 4, 4}},
        {1, 4, {0xF8, 0x91, 1, 1, 0xF8, 0xF8, 0xF8}},
        {0, 2, {0xF8, 0xF8}},
        {2, 0, {0x91, 1, 1, 0x92, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items * 10 + c.clocks);
        NestedFixture f;
        f.run([&] {
            size_t wireBefore = Wire(*f.t).size();
            for (int i = 1; i <= c.items; ++i)
                EXPECT_EQ(f.client.send(static_cast<DWORD>((0x90 + i) | (i << 8) | (i << 16))),
                          MMSYSERR_NOERROR);
            for (int i = 0; i < c.clocks; ++i) EXPECT_EQ(f.client.send(0xF8), MMSYSERR_NOERROR);
            // Nested calls only queue: nothing more has gone to the UART.
            EXPECT_EQ(Wire(*f.t).size(), wireBefore);
            EXPECT_EQ(f.queued(), c.items + 1);  // the long message keeps its place until sent
            EXPECT_EQ(+driverState.pendingClocks, c.clocks);
            EXPECT_EQ(+driverState.pumpIdle, 0);
        });
        Bytes want = kSysEx;
        want.insert(want.end(), c.afterSysEx.begin(), c.afterSysEx.end());
        EXPECT_EQ(Wire(*f.t), want);
    }
}

DWORD NthMessage(int i) {
    return static_cast<DWORD>(0x90 + (i & 15)) | static_cast<DWORD>(i & 0x7F) << 8 |
           static_cast<DWORD>(1 + (i >> 7)) << 16;
}

TEST(OutputPump, AFullRingDropsShortMessagesButCountsClocksAndRefusesLongMessages) {
    NestedFixture f;
    FARPTR late = NewHeader(f.client.handle, {0xF0, 0x01, 0xF7});
    FarRecord<MIDIHDR>(late)->dwFlags |= MHDR_DONE;
    f.run([&] {
        for (int i = 0; i < 254; ++i) EXPECT_EQ(f.client.send(NthMessage(i)), MMSYSERR_NOERROR);
        ASSERT_EQ(f.queued(), 255);
        EXPECT_EQ(f.client.send(0x7F4099), MMSYSERR_NOERROR);  // dropped
        EXPECT_EQ(f.queued(), 255);
        EXPECT_EQ(f.client.send(0xF8), MMSYSERR_NOERROR);  // counted
        EXPECT_EQ(+driverState.pendingClocks, 1);
        // A long message is refused and stays the application's: not done, not queued.
        EXPECT_EQ(midiOutLongMsg(f.client.handle, late, sizeof(MIDIHDR)), MIDIERR_NOTREADY);
        EXPECT_EQ(Flags(late), MHDR_PREPARED);
        EXPECT_EQ(midiOutUnprepareHeader(f.client.handle, late, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    });
    Bytes want = kSysEx;
    want.push_back(0xF8);
    for (int i = 0; i < 254; ++i) {
        DWORD msg = NthMessage(i);
        want.insert(want.end(), {static_cast<uint8_t>(msg), static_cast<uint8_t>(msg >> 8),
                                 static_cast<uint8_t>(msg >> 16)});
    }
    EXPECT_EQ(Wire(*f.t), want);
    // The refused header was never handed back.
    for (const auto& n : f.client.notes) EXPECT_NE(n.p1, late);
}

TEST(OutputPump, ALongMessageQueuedUnderThePumpIsSentAndHandedBackByIt) {
    NestedFixture f;
    FARPTR second = NewHeader(f.client.handle, {0xF0, 0x43, 0x10, 0xF7});
    bool returned = false;
    f.run([&] {
        EXPECT_EQ(midiOutLongMsg(f.client.handle, second, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        returned = true;
        // Still in the ring: the application may not take it back yet.
        EXPECT_EQ(Flags(second) & (MHDR_DONE | MHDR_INQUEUE), MHDR_INQUEUE);
        EXPECT_EQ(midiOutUnprepareHeader(f.client.handle, second, sizeof(MIDIHDR)),
                  MIDIERR_STILLPLAYING);
        EXPECT_EQ(f.client.notes.back().p1, f.first);
    });
    EXPECT_TRUE(returned);
    Bytes want = kSysEx;
    want.insert(want.end(), {0xF0, 0x43, 0x10, 0xF7});
    EXPECT_EQ(Wire(*f.t), want);
    ASSERT_EQ(f.client.notes.size(), 3u);
    EXPECT_EQ(f.client.notes[2].message, MOM_DONE);
    EXPECT_EQ(f.client.notes[2].p1, second);
    EXPECT_EQ(midiOutUnprepareHeader(f.client.handle, second, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(Flags(second) & (MHDR_PREPARED | MHDR_INQUEUE), 0u);
}

}  // namespace
}  // namespace oxal::testing
