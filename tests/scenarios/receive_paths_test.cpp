// Every way a received byte can travel, in both modes: taken by the interrupt, or by the
// transmitter's line status polls while the application sends; before and after an open.
#include "oxalvxd.h"
#include "scenarios/scenario.h"

namespace oxal::testing {
namespace {

// When the last byte that the far end sent had ended its stop bit.
pc::Nanoseconds LastArrival(Machine& m) {
    pc::Nanoseconds last = 0;
    for (const pc::WireByte& w : m.pc().line(0)->log())
        if (w.toPc) last = w.time;
    return last;
}

struct Duplex {
    std::vector<std::string> received;
    pc::Nanoseconds latency;  // from the end of the last byte received to its notification
    uint64_t overruns;        // in the UART
    bool operator==(const Duplex&) const = default;
};
void PrintTo(const Duplex& d, std::ostream* os) {
    *os << ::testing::PrintToString(d.received) << " after " << d.latency << " ns, " << d.overruns
        << " overruns";
}

enum class Output { None, FourShort, Long200 };

// The application sends at task time, four short messages or one 200-byte long message, while
// the far end sends `incoming` starting 1 ms after the first call. Nothing arrives after it.
Duplex FullDuplex(WindowsMode mode, Output output, const std::vector<uint8_t>& incoming) {
    TestMachine t(kScenarioIni, mode);
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(64);
    midiInStart(client.handle);
    HMIDIOUT out = 0;
    EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    FARPTR header = output == Output::Long200 ? OutputHeader(out, SysEx(200, 9)) : 0;
    m.pc().line(0)->send(incoming, m.now() + pc::kMillisecond);
    if (output == Output::Long200) {
        EXPECT_EQ(midiOutLongMsg(out, header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    } else if (output == Output::FourShort) {
        for (DWORD note : {0x403090u, 0x403190u, 0x403290u, 0x403390u})
            EXPECT_EQ(midiOutShortMsg(out, note), MMSYSERR_NOERROR);
    }
    m.runFor(2 * pc::kSecond);
    Duplex d{client.Describe(), 0, m.pc().uart(0)->overruns()};
    if (client.notes.size() > 1) d.latency = client.notes.back().time - LastArrival(m);
    return d;
}

// While the driver sends, its transmit poll reads LSR, which in enhanced mode takes in the byte
// the UART holds before the UART's interrupt is served. Such a byte reaches the client with the
// latency of an ordinary interrupt, and a System Exclusive message taken in so holds nothing
// off. A long message goes out with interrupts disabled: standard mode's one-byte receiver
// loses what arrives meanwhile, enhanced mode delivers it once the message is out.
TEST(FullDuplex, WhatArrivesWhileTheApplicationSendsIsDeliveredAtOnce) {
    const std::vector<uint8_t> note{0x90, 0x3C, 0x64}, sysex{0xF0, 0x41, 0x10, 0x42, 0xF7};
    const std::vector<std::string> noteIn{"DATA 643C90"}, sysexIn{"LONG 0: F0 41 10 42 F7"};
    constexpr WindowsMode S = WindowsMode::Standard, E = WindowsMode::Enhanced;
    struct Case {
        const char* what;
        WindowsMode mode;
        Output output;
        std::vector<uint8_t> incoming;
        Duplex expected;
    };
    const Case cases[] = {
        // For comparison, with nothing sent: the hardware interrupt, and in enhanced mode the
        // virtual one behind it; a System Exclusive message waits out the 40 ms hold-off.
        {"standard, nothing sent, note", S, Output::None, note, {noteIn, 3000, 0}},
        {"enhanced, nothing sent, note", E, Output::None, note, {noteIn, 21000, 0}},
        {"standard, nothing sent, SysEx", S, Output::None, sysex, {sysexIn, 3000, 0}},
        {"enhanced, nothing sent, SysEx", E, Output::None, sysex, {sysexIn, 40024332, 0}},
        {"standard, four short messages, note", S, Output::FourShort, note, {noteIn, 3749, 0}},
        {"enhanced, four short messages, note", E, Output::FourShort, note, {noteIn, 19749, 0}},
        {"standard, four short messages, SysEx", S, Output::FourShort, sysex, {sysexIn, 3915, 0}},
        {"enhanced, four short messages, SysEx", E, Output::FourShort, sysex, {sysexIn, 22915, 0}},
        // The long message ends 51.6 ms after it began.
        {"standard, long message, note", S, Output::Long200, note, {{}, 0, 2}},
        {"enhanced, long message, note", E, Output::Long200, note, {noteIn, 49841749, 0}},
        {"standard, long message, SysEx", S, Output::Long200, sysex, {{}, 0, 4}},
        {"enhanced, long message, SysEx", E, Output::Long200, sysex, {sysexIn, 49338915, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FullDuplex(c.mode, c.output, c.incoming), c.expected);
    }
}

// A first client receives `beforeFirst` and closes; `whileClosed` arrives; a new client opens,
// queues a buffer and starts, and one note more comes. What the new client received.
std::vector<std::string> AfterOpen(WindowsMode mode, const std::vector<uint8_t>& beforeFirst,
                                   const std::vector<uint8_t>& whileClosed) {
    TestMachine t(kScenarioIni, mode);
    Machine& m = *t;
    {
        InputClient first(m);
        first.AddBuffer(64);
        midiInStart(first.handle);
        if (!beforeFirst.empty()) SendAndSettle(m, beforeFirst);
        midiInReset(first.handle);
        EXPECT_EQ(midiInClose(first.handle), MMSYSERR_NOERROR);
    }
    SendAndSettle(m, whileClosed);
    m.runFor(100 * pc::kMillisecond);
    InputClient client(m);
    client.AddBuffer(64);
    midiInStart(client.handle);
    SendAndSettle(m, {0x91, 0x3D, 0x65});
    m.runFor(100 * pc::kMillisecond);
    return client.Describe();
}

std::vector<uint8_t> LongThenShort() {
    std::vector<uint8_t> bytes = SysEx(300);
    bytes.insert(bytes.end(), {0x90, 0x3C, 0x64, 0xF0, 0x05, 0x06, 0xF7});
    return bytes;
}

// While the input device is closed, the 16450 keeps the last byte (the rest is overrun) and
// OXALVXD keeps every byte in its ring. The open throws all of it away, marked bytes of a
// System Exclusive message included, and what a previous client saw begin is not ended in the
// new client's buffer, even when no byte came in between.
TEST(OpenInput, AClientReceivesNothingThatArrivedBeforeItsOpen) {
    struct Case {
        const char* what;
        std::vector<uint8_t> beforeFirst, whileClosed;
    };
    const Case cases[] = {
        {"a note", {}, {0x90, 0x3C, 0x64}},
        {"a long System Exclusive message, a note and a short one", {}, LongThenShort()},
        {"the end of a message the previous client saw begin",
         {0xF0, 0x01, 0x02},
         {0x03, 0x04, 0xF7, 0x90, 0x3C, 0x64}},
        {"a message the previous client saw begin, with nothing after it", {0xF0, 0x01, 0x02}, {}},
    };
    for (WindowsMode mode : {WindowsMode::Standard, WindowsMode::Enhanced}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", " + c.what);
            EXPECT_EQ(AfterOpen(mode, c.beforeFirst, c.whileClosed),
                      std::vector<std::string>{"DATA 653D91"});
        }
    }
}

// A stream longer than the ring can hold while the hold-off keeps the VM from reading: what
// does not fit is lost and counted, the rest keeps its order, and the next byte kept breaks the
// stream where the loss happened.
struct Overflowed {
    std::vector<Notification> notes;  // after MIM_OPEN
    uint32_t lost;
};
Overflowed Overflow(const std::vector<uint8_t>& burst, const std::vector<uint8_t>& later) {
    TestMachine t(kScenarioIni, WindowsMode::Enhanced);
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(20000);
    midiInStart(client.handle);
    SendAndSettle(m, burst);
    m.runFor(100 * pc::kMillisecond);
    SendAndSettle(m, later);
    m.runFor(100 * pc::kMillisecond);
    return {{client.notes.begin() + 1, client.notes.end()},
            OxalvxdRingLost(m.win386()->portRecord(0))};
}

TEST(RingOverflow, WhatDoesNotFitIsLostAndTheStreamBreaksWhereItWasLost) {
    // The ring holds 10240 bytes behind the one the VM has not read: a 10242-byte message
    // loses its F7. The message goes back with its first 10241 bytes as an error when the
    // next byte comes.
    std::vector<uint8_t> sysex = SysEx(10242);
    Overflowed a = Overflow(sysex, {0x90, 0x3C, 0x64});
    EXPECT_EQ(a.lost, 1u);
    ASSERT_EQ(a.notes.size(), 2u);
    EXPECT_EQ(a.notes[0].message, static_cast<UINT>(MIM_LONGERROR));
    EXPECT_TRUE(a.notes[0].bytes == std::vector<uint8_t>(sysex.begin(), sysex.end() - 1));
    EXPECT_EQ(a.notes[1].message, static_cast<UINT>(MIM_DATA));
    EXPECT_EQ(a.notes[1].p1, 0x643C90u);

    // A message that just fits, then a note whose data bytes do not: the message arrives
    // whole, and the note's status is not joined to the data bytes that come after the loss.
    std::vector<uint8_t> burst = SysEx(10240);
    burst.insert(burst.end(), {0x90, 0x3C, 0x64});
    Overflowed b = Overflow(burst, {0x3E, 0x66, 0x91, 0x3D, 0x65});
    EXPECT_EQ(b.lost, 2u);
    ASSERT_EQ(b.notes.size(), 2u);
    EXPECT_EQ(b.notes[0].message, static_cast<UINT>(MIM_LONGDATA));
    EXPECT_TRUE(b.notes[0].bytes == SysEx(10240));
    EXPECT_EQ(b.notes[1].message, static_cast<UINT>(MIM_DATA));
    EXPECT_EQ(b.notes[1].p1, 0x653D91u);
}

}  // namespace
}  // namespace oxal::testing
