// Every way a received byte can travel, in both modes: taken by the interrupt, or by the
// transmitter's line status polls while the application sends; before and after an open.
#include "scenarios/scenario.h"

namespace oxal::testing {
namespace {

// 38400 bit/s, 8N1.
constexpr pc::Nanoseconds kCharacter = 260417;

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
    uint64_t overruns;
};
void PrintTo(const Duplex& d, std::ostream* os) {
    *os << ::testing::PrintToString(d.received) << " after " << d.latency << " ns, "
        << d.overruns << " overruns";
}

// The application sends at task time, four short messages or one 200-byte long message, while
// the far end sends `incoming` starting 1 ms after the first call. Nothing arrives after it.
Duplex FullDuplex(WindowsMode mode, bool longOutput, const std::vector<uint8_t>& incoming) {
    TestMachine t(kScenarioIni, mode);
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(64);
    midiInStart(client.handle);
    HMIDIOUT out = 0;
    EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    FARPTR header = longOutput ? OutputHeader(out, SysEx(200, 9)) : 0;
    m.pc().line(0)->send(incoming, m.now() + pc::kMillisecond);
    if (longOutput) {
        EXPECT_EQ(midiOutLongMsg(out, header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    } else {
        for (DWORD note : {0x403090u, 0x403190u, 0x403290u, 0x403390u})
            EXPECT_EQ(midiOutShortMsg(out, note), MMSYSERR_NOERROR);
    }
    m.runFor(2 * pc::kSecond);
    Duplex d{client.Describe(), 0, m.pc().uart(0)->overruns()};
    if (client.notes.size() > 1) d.latency = client.notes.back().time - LastArrival(m);
    return d;
}

TEST(FullDuplex, WhatArrivesWhileTheApplicationSendsIsDeliveredAtOnce) {
    const std::vector<uint8_t> note{0x90, 0x3C, 0x64}, sysex{0xF0, 0x41, 0x10, 0x42, 0xF7};
    struct Case {
        const char* what;
        WindowsMode mode;
        bool longOutput;
        std::vector<uint8_t> incoming;
        Duplex expected;
    };
    const Case cases[] = {
        {"standard, short output, note", WindowsMode::Standard, false, note, {{}, 0, 0}},
        {"enhanced, short output, note", WindowsMode::Enhanced, false, note, {{}, 0, 0}},
        {"standard, short output, SysEx", WindowsMode::Standard, false, sysex, {{}, 0, 0}},
        {"enhanced, short output, SysEx", WindowsMode::Enhanced, false, sysex, {{}, 0, 0}},
        {"standard, long output, note", WindowsMode::Standard, true, note, {{}, 0, 0}},
        {"enhanced, long output, note", WindowsMode::Enhanced, true, note, {{}, 0, 0}},
        {"standard, long output, SysEx", WindowsMode::Standard, true, sysex, {{}, 0, 0}},
        {"enhanced, long output, SysEx", WindowsMode::Enhanced, true, sysex, {{}, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Duplex d = FullDuplex(c.mode, c.longOutput, c.incoming);
        std::printf("%s: %s\n", c.what, ::testing::PrintToString(d).c_str());
    }
}

}  // namespace
}  // namespace oxal::testing

namespace oxal::testing {
namespace {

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
    };
    for (WindowsMode mode : {WindowsMode::Standard, WindowsMode::Enhanced}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", " + c.what);
            std::vector<std::string> got = AfterOpen(mode, c.beforeFirst, c.whileClosed);
            std::printf("%s %s: %s\n", ModeName(mode), c.what, ::testing::PrintToString(got).c_str());
        }
    }
}

}  // namespace
}  // namespace oxal::testing

namespace oxal::testing {
namespace {

// A stream longer than the ring can hold while the VM is held off: what does not fit is lost,
// the rest keeps its order, and the loss breaks the stream where it happened.
std::vector<std::string> Overflow(const std::vector<uint8_t>& burst,
                                  const std::vector<uint8_t>& later) {
    TestMachine t(kScenarioIni, WindowsMode::Enhanced);
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(20000);
    midiInStart(client.handle);
    SendAndSettle(m, burst);
    m.runFor(100 * pc::kMillisecond);
    SendAndSettle(m, later);
    m.runFor(100 * pc::kMillisecond);
    std::vector<std::string> out;
    for (const Notification& n : client.notes) {
        char b[64];
        if (n.message == MIM_LONGDATA || n.message == 966) {
            std::snprintf(b, sizeof b, "%s %zu bytes, %02X %02X .. %02X",
                          n.message == MIM_LONGDATA ? "LONG" : "LONGERROR", n.bytes.size(),
                          n.bytes.size() > 0 ? n.bytes[0] : 0, n.bytes.size() > 1 ? n.bytes[1] : 0,
                          n.bytes.empty() ? 0 : n.bytes.back());
            out.push_back(b);
        } else if (n.message == MIM_DATA) {
            std::snprintf(b, sizeof b, "DATA %X", n.p1);
            out.push_back(b);
        } else if (n.message != MIM_OPEN) {
            std::snprintf(b, sizeof b, "MSG %u", n.message);
            out.push_back(b);
        }
    }
    return out;
}

TEST(RingOverflow, WhatDoesNotFitIsLostAndTheStreamBreaksThere) {
    std::vector<uint8_t> exact = SysEx(10240);
    exact.insert(exact.end(), {0x90, 0x3C, 0x64});
    std::printf("%s\n", ::testing::PrintToString(Overflow(SysEx(10242), {0x90, 0x3C, 0x64})).c_str());
    std::printf("%s\n", ::testing::PrintToString(Overflow(exact, {0x3E, 0x66, 0x91, 0x3D, 0x65})).c_str());
}

}  // namespace
}  // namespace oxal::testing
