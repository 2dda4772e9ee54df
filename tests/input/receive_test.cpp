// The receive interrupt end to end in standard mode: bytes at line timing into the 16450,
// its IRQ through OUT2 and the PIC, the handler's register accesses, time stamps, and what a
// one-byte receiver loses.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "input_client.h"
#include "oxalmid.h"

namespace oxal::testing {
namespace {

using Texts = std::vector<std::string>;

// 38400 bit/s, 8N1: ten bits of 1/38400 s.
constexpr pc::Nanoseconds kCharacter = 260417;
constexpr pc::Nanoseconds kBus = pc::kMicrosecond;

TEST(ReceiveInterrupt, ReadsIirRbrLsrThenAcknowledgesAfterTheNotification) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    midiInStart(client.handle);
    size_t accessesAtCallback = 0;
    client.onNotify = [&](const Notification&) { accessesAtCallback = m.pc().busLog().size(); };
    m.pc().setBusLogging(true);
    pc::Nanoseconds start = m.now();
    SendAndSettle(m, {0xF8});
    EXPECT_EQ(Accesses(m.pc().busLog()),
              (std::vector<Access>{R(0x3FA, 0x04), R(0x3F8, 0xF8), R(0x3FD, 0x60), W(0x20, 0x64)}));
    EXPECT_EQ(accessesAtCallback, 3u);  // after the drain, before the end of interrupt
    ASSERT_EQ(client.notes.size(), 2u);
    // The stop bit ends one character after the start; three reads later the client hears.
    EXPECT_EQ(client.notes[1].time, start + kCharacter + 3 * kBus);
}

// The handler takes every byte of the interrupt before it parses any, and notifies each
// message before the single end of interrupt.
TEST(ReceiveInterrupt, EndsTheInterruptAfterEveryNotificationOfIt) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    midiInStart(client.handle);
    std::vector<size_t> eoisAtCallback;
    auto eois = [&m] {
        size_t n = 0;
        for (const auto& a : m.pc().busLog()) n += a.write && a.port == 0x20;
        return n;
    };
    client.onNotify = [&](const Notification&) { eoisAtCallback.push_back(eois()); };
    m.pc().setBusLogging(true);
    SendAndSettle(m, {0x90, 0x3C, 0x64, 0x3D, 0x65});
    EXPECT_EQ(eoisAtCallback, (std::vector<size_t>{2, 4}));  // one per byte, each after its news
    EXPECT_EQ(eois(), 5u);
}

// A receiver that holds more than one byte (a test option of the UART): one interrupt takes
// exactly 64 and leaves the rest in the port.
TEST(ReceiveInterrupt, TakesAtMost64BytesAtOneInterrupt) {
    WindowsDirectory w;
    MachineOptions o = TestOptions(w);
    o.pc.ports[0].receiveDepth = 100;
    Machine m(o);
    InputClient client(m);
    midiInStart(client.handle);
    std::vector<uint8_t> bytes{0x90};
    for (int i = 0; i < 34; ++i) bytes.insert(bytes.end(), {static_cast<uint8_t>(i), 0x40});
    m.execution().disable();  // the bytes pile up in the receiver
    m.pc().line(0)->send(bytes, m.now());
    m.runFor(bytes.size() * kCharacter + pc::kMillisecond);
    EXPECT_EQ(m.pc().uart(0)->overruns(), 0u);
    m.pc().setBusLogging(true);
    m.execution().enable();
    auto log = Accesses(m.pc().busLog());
    size_t eoi = std::find(log.begin(), log.end(), W(0x20, 0x64)) - log.begin();
    ASSERT_LT(eoi, log.size());
    size_t dataReads = std::count_if(log.begin(), log.begin() + eoi,
                                     [](const Access& a) { return !a.write && a.port == 0x3F8; });
    EXPECT_EQ(dataReads, 64u);
    EXPECT_EQ(log[eoi - 1], R(0x3FD, 0x61));  // the last status read still sees data waiting
    // 0x90 and 63 data bytes: 31 notes, the 32nd waits for its velocity in the port.
    ASSERT_EQ(client.notes.size(), 32u);
    EXPECT_EQ(client.notes.back().p1, 0x401E90u);
    EXPECT_EQ(m.pc().uart(0)->read(5) & 0x01, 0x01);
}

TEST(ReceiveInterrupt, ALineStatusCauseIsAcknowledgedWithoutTakingAByte) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    midiInStart(client.handle);
    // A UART programmed to report line status too: a framing error raises cause 6 first.
    m.pc().uart(0)->write(1, 0x05);
    m.pc().setBusLogging(true);
    m.pc().line(0)->sendAt(m.now(), 0x90, LSR_FE);
    m.runFor(kCharacter + pc::kMillisecond);
    auto log = Accesses(m.pc().busLog());
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ((std::vector<Access>(log.begin(), log.begin() + 3)),
              (std::vector<Access>{R(0x3FA, 0x06), R(0x3FD, 0x69), W(0x20, 0x64)}));
}

TEST(TimeStamps, CountMillisecondsFromTheLatestStart) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(16);
    m.runFor(7 * pc::kMillisecond);
    midiInStart(client.handle);
    DWORD base = timeGetTime();
    m.runFor(5 * pc::kMillisecond);
    SendAndSettle(m, {0x90, 0x3C, 0x64, 0xF5, 0xF0, 0x01, 0xF7});
    m.runFor(20 * pc::kMillisecond);
    midiInStart(client.handle);  // a second start takes the base afresh
    DWORD base2 = timeGetTime();
    m.runFor(3 * pc::kMillisecond);
    SendAndSettle(m, {0x90, 0x3D, 0x65});
    ASSERT_EQ(client.Describe(),
              (Texts{"DATA 643C90", "ERROR F5", "LONG 0: F0 01 F7", "DATA 653D90"}));
    for (size_t i = 1; i < client.notes.size(); ++i) {
        const Notification& n = client.notes[i];
        DWORD from = i < 4 ? base : base2;
        EXPECT_EQ(n.p2, static_cast<DWORD>(n.time / pc::kMillisecond) - from) << i;
    }
    // 5 ms after the start plus 3, 4 and 7 characters of 0.26 ms, then 3 ms plus 3 characters
    // after the second start, in the whole milliseconds that timeGetTime counts.
    EXPECT_EQ(client.notes[1].p2, 5u);
    EXPECT_EQ(client.notes[2].p2, 6u);
    EXPECT_EQ(client.notes[3].p2, 6u);
    EXPECT_EQ(client.notes[4].p2, 4u);
    EXPECT_EQ(client.notes[0].p2, 0u);  // MIM_OPEN carries none
}

// What a one-byte receiver loses: a byte not read within one character time is overwritten by
// the next.
TEST(StandardModeLoss, AByteNotReadWithinACharacterTimeIsOverrun) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    midiInStart(client.handle);
    m.execution().disable();
    m.pc().line(0)->send({0x90, 0x3C, 0x64}, m.now());
    m.runFor(2 * kCharacter + kCharacter / 2);  // two bytes arrive while interrupts are off
    m.execution().enable();                     // the handler reads the second only
    m.runFor(pc::kMillisecond);
    EXPECT_EQ(m.pc().uart(0)->overruns(), 1u);
    EXPECT_EQ(client.Describe(), Texts{});  // 0x3C 0x64 without a status: nothing
    SendAndSettle(m, {0x90, 0x3C, 0x64});
    EXPECT_EQ(client.Describe(), (Texts{"DATA 643C90"}));
}

// An overrun is a break in the stream: a System Exclusive message in progress goes back with
// what it holds as an error, a short message in progress is dropped, and no status carries
// across the gap, so nothing is ever assembled from bytes on both sides of it. The overrun is
// seen by the LSR read after the byte that followed the loss.
TEST(Overrun, BreaksTheStreamWhereTheBytesWereLost) {
    struct Case {
        const char* what;
        std::vector<uint8_t> before, meanwhile, after;
        Texts expected;
    };
    const Case cases[] = {
        {"inside System Exclusive",
         {0xF0, 0x01, 0x02},
         {0x03, 0x04, 0x05},
         {0x06, 0xF7, 0x90, 0x3C, 0x64},
         {"LONGERROR 0: F0 01 02", "DATA 643C90"}},
        {"inside a short message",
         {0x90, 0x3C},
         {0x64, 0x91, 0x3D},
         {0x65, 0x92, 0x3E, 0x66},
         {"DATA 663E92"}},
        {"under running status",
         {0x90, 0x3C, 0x64},
         {0x3D, 0x65, 0x3E},
         {0x66, 0x3F, 0x67},
         {"DATA 643C90"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestMachine t;
        Machine& m = *t;
        InputClient client(m);
        client.AddBuffer(16);
        midiInStart(client.handle);
        SendAndSettle(m, c.before);
        m.execution().disable();  // the bytes arrive into a receiver nobody reads
        m.pc().line(0)->send(c.meanwhile, m.now());
        m.runFor(c.meanwhile.size() * kCharacter + kCharacter / 2);
        m.execution().enable();
        m.runFor(pc::kMillisecond);
        EXPECT_EQ(m.pc().uart(0)->overruns(), c.meanwhile.size() - 1);
        SendAndSettle(m, c.after);
        EXPECT_EQ(client.Describe(), c.expected);
    }
}

struct Loss {
    uint64_t bytesSent, bytesTaken, bytesLost;
    size_t messagesSent, messagesIntact, messagesGarbled;
    bool operator==(const Loss&) const = default;
};
void PrintTo(const Loss& l, std::ostream* os) {
    *os << "{sent " << l.bytesSent << ", taken " << l.bytesTaken << ", lost " << l.bytesLost
        << "; messages " << l.messagesSent << ", intact " << l.messagesIntact << ", garbled "
        << l.messagesGarbled << "}";
}

// 100 note-on messages, each with its status, back to back at 38400 bit/s, to a client whose
// function callback computes for `callbackTime` on every message.
Loss SlowCallbackLoss(pc::Nanoseconds callbackTime) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    midiInStart(client.handle);
    client.onNotify = [&](const Notification& n) {
        if (n.message == MIM_DATA) m.spend(callbackTime);
    };
    std::vector<uint8_t> bytes;
    std::set<DWORD> sent;
    for (uint8_t k = 0; k < 100; ++k) {
        bytes.insert(bytes.end(), {0x90, k, 0x40});
        sent.insert(0x400090u | (k << 8));
    }
    SendAndSettle(m, bytes);
    Loss l{m.pc().line(0)->bytesToPc(), 0, m.pc().uart(0)->overruns(), 100, 0, 0};
    l.bytesTaken = l.bytesSent - l.bytesLost;
    for (const Notification& n : client.notes) {
        if (n.message != MIM_DATA) continue;
        if (sent.count(n.p1))
            ++l.messagesIntact;
        else
            ++l.messagesGarbled;
    }
    return l;
}

TEST(StandardModeLoss, ASlowFunctionCallbackLosesWhatArrivesMeanwhile) {
    struct {
        pc::Nanoseconds callback;
        Loss loss;
    } cases[] = {
        // Up to two character times the byte that arrives meanwhile waits in the receiver.
        {200 * pc::kMicrosecond, {300, 300, 0, 100, 100, 0}},
        {500 * pc::kMicrosecond, {300, 300, 0, 100, 100, 0}},
        // Beyond, the status byte is overwritten by the first data byte. The overrun breaks
        // the stream there: running status would guess the lost status, rightly here, but it
        // may as well have been another, so the note's data bytes make nothing. The callback
        // then does not run, and the next note arrives whole.
        {600 * pc::kMicrosecond, {300, 250, 50, 100, 50, 0}},
        // Beyond three, whole notes go.
        {1 * pc::kMillisecond, {300, 200, 100, 100, 50, 0}},
        {2 * pc::kMillisecond, {300, 102, 198, 100, 34, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(SlowCallbackLoss(c.callback), c.loss) << c.callback;
}

}  // namespace
}  // namespace oxal::testing
