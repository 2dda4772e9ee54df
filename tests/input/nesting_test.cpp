// Input and output together in standard mode: a client that answers from its input callback,
// the loopback plug, and what input loses while a long message is sent with interrupts off.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "input_client.h"
#include "oxalmid.h"
#include "win16/midiout.h"

namespace oxal::testing {
namespace {

using Texts = std::vector<std::string>;

constexpr pc::Nanoseconds kCharacter = 260417;  // 38400 bit/s, 8N1
constexpr pc::Nanoseconds kBus = pc::kMicrosecond;

HMIDIOUT OpenOutput() {
    HMIDIOUT out = 0;
    EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), 0u);
    return out;
}

std::vector<pc::WireByte> Transmitted(pc::SerialLine& line) {
    std::vector<pc::WireByte> out;
    for (const auto& w : line.log())
        if (!w.toPc) out.push_back(w);
    return out;
}

// The callback's message is sent inside the handler, after the handler has drained and parsed,
// and the interrupt is acknowledged only once the callback has returned.
TEST(Nesting, ShortMessageFromAnInputCallbackIsSentBeforeTheEndOfInterrupt) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    HMIDIOUT out = OpenOutput();
    midiInStart(client.handle);
    client.onNotify = [&](const Notification& n) {
        if (n.message == MIM_DATA) midiOutShortMsg(out, n.p1 & ~0x10u);  // answer with note off
    };
    SendAndSettle(m, {0x90, 0x3C});
    m.pc().setBusLogging(true);
    pc::Nanoseconds start = m.now();
    m.pc().line(0)->sendAt(start, 0x64);
    m.runFor(kCharacter + 2 * pc::kMillisecond);

    auto log = Accesses(m.pc().busLog());
    ASSERT_GE(log.size(), 9u);  // the seven below and the two at the end
    // The handler's own reads, then the first two bytes go straight into the transmitter.
    EXPECT_EQ((std::vector<Access>(log.begin(), log.begin() + 7)),
              (std::vector<Access>{R(0x3FA, 0x04), R(0x3F8, 0x64), R(0x3FD, 0x60), R(0x3FD, 0x60),
                                   W(0x3F8, 0x80), R(0x3FD, 0x20), W(0x3F8, 0x3C)}));
    // The third waits for the holding register; the end of interrupt comes last.
    EXPECT_EQ(log.back(), W(0x20, 0x64));
    EXPECT_EQ(log[log.size() - 2], W(0x3F8, 0x64));
    auto tx = Transmitted(*m.pc().line(0));
    ASSERT_EQ(tx.size(), 3u);
    pc::Nanoseconds first = start + kCharacter + 5 * kBus + kCharacter;
    EXPECT_EQ(tx[0].time, first);
    EXPECT_EQ(tx[1].time, first + kCharacter);
    EXPECT_EQ(tx[2].time, first + 2 * kCharacter);
    EXPECT_EQ(tx[0].value, 0x80);
    EXPECT_EQ(tx[2].value, 0x64);
}

// A task-time pump is running when the input interrupt comes: the callback's message is only
// queued, and the pump below sends it after the message it is sending, never inside it.
TEST(Nesting, UnderARunningPumpTheCallbacksMessageFollowsThePumpsOwn) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    HMIDIOUT out = OpenOutput();
    midiInStart(client.handle);
    client.onNotify = [&](const Notification& n) {
        if (n.message == MIM_DATA) midiOutShortMsg(out, 0x7F3F91);
    };
    m.pc().line(0)->sendAt(m.now(), 0xF8);  // arrives while the pump polls for the third byte
    midiOutShortMsg(out, 0x402090);
    m.runFor(10 * pc::kMillisecond);
    EXPECT_EQ(client.Describe(), (Texts{"DATA F8"}));
    EXPECT_EQ(m.pc().line(0)->transmitted(),
              (std::vector<uint8_t>{0x90, 0x20, 0x40, 0x91, 0x3F, 0x7F}));
}

// The loopback plug brings every transmitted byte back into the receiver.
TEST(Loopback, WhatTheOutputSendsComesBackAsInput) {
    TestMachine t;
    Machine& m = *t;
    m.pc().line(0)->setFarEnd(pc::SerialLine::FarEnd::Loopback);
    InputClient client(m);
    client.AddBuffer(16);
    HMIDIOUT out = OpenOutput();
    midiInStart(client.handle);
    DWORD base = timeGetTime();
    midiOutShortMsg(out, 0x643C90);
    midiOutShortMsg(out, 0x3C);  // running status: the wire still carries 0x90
    midiOutShortMsg(out, 0xFA);
    m.runFor(5 * pc::kMillisecond);
    ASSERT_EQ(client.Describe(), (Texts{"DATA 643C90", "DATA 3C90", "DATA FA"}));
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(client.notes[i].p2, static_cast<DWORD>(client.notes[i].time / 1000000) - base);

    // A long message goes out with interrupts disabled, so its first byte comes back into a
    // receiver nobody reads and is overrun by the second. The transmit poll sees the overrun;
    // the bytes after the loss, which running status would have made a note of the wrong
    // bytes, make nothing.
    FARPTR sysex = m.memory().lock(m.memory().allocate(sizeof(MIDIHDR) + 4));
    MIDIHDR& h = HeaderAt(m, sysex);
    h.lpData = sysex + sizeof(MIDIHDR);
    h.dwBufferLength = 4;
    const uint8_t data[4] = {0xF0, 0x7D, 0x01, 0xF7};
    std::memcpy(m.memory().map(h.lpData, 4), data, 4);
    midiOutPrepareHeader(out, sysex, sizeof(MIDIHDR));
    midiOutLongMsg(out, sysex, sizeof(MIDIHDR));
    m.runFor(10 * pc::kMillisecond);
    EXPECT_EQ(client.Describe(), (Texts{"DATA 643C90", "DATA 3C90", "DATA FA"}));
    EXPECT_EQ(m.pc().uart(0)->overruns(), 1u);
    EXPECT_EQ(HeaderAt(m, client.buffers[0]).dwBytesRecorded, 0u);
}

struct Loss {
    uint64_t bytesSent, bytesTaken, bytesLost;
    size_t messagesIntact;
    bool operator==(const Loss&) const = default;
};
void PrintTo(const Loss& l, std::ostream* os) {
    *os << "{sent " << l.bytesSent << ", taken " << l.bytesTaken << ", lost " << l.bytesLost
        << "; notes intact " << l.messagesIntact << " of 100}";
}

// 100 note-on messages arrive back to back while the output sends a System Exclusive message
// of `sysexLength` bytes, which goes out whole with interrupts disabled.
Loss LongOutputLoss(uint32_t sysexLength) {
    TestMachine t;
    Machine& m = *t;
    InputClient client(m);
    HMIDIOUT out = OpenOutput();
    midiInStart(client.handle);
    FARPTR sysex = m.memory().lock(m.memory().allocate(sizeof(MIDIHDR) + sysexLength));
    MIDIHDR& h = HeaderAt(m, sysex);
    h.lpData = sysex + sizeof(MIDIHDR);
    h.dwBufferLength = sysexLength;
    uint8_t* data = m.memory().map(h.lpData, sysexLength);
    data[0] = 0xF0;
    for (uint32_t i = 1; i + 1 < sysexLength; ++i) data[i] = static_cast<uint8_t>(i & 0x7F);
    data[sysexLength - 1] = 0xF7;
    midiOutPrepareHeader(out, sysex, sizeof(MIDIHDR));

    std::vector<uint8_t> bytes;
    std::set<DWORD> sent;
    for (uint8_t k = 0; k < 100; ++k) {
        bytes.insert(bytes.end(), {0x90, k, 0x40});
        sent.insert(0x400090u | (k << 8));
    }
    m.pc().line(0)->send(bytes, m.now());
    EXPECT_EQ(midiOutLongMsg(out, sysex, sizeof(MIDIHDR)), 0u);
    SendAndSettle(m, {});
    Loss l{m.pc().line(0)->bytesToPc(), 0, m.pc().uart(0)->overruns(), 0};
    l.bytesTaken = l.bytesSent - l.bytesLost;
    for (const Notification& n : client.notes)
        if (n.message == MIM_DATA && sent.count(n.p1)) ++l.messagesIntact;
    return l;
}

TEST(StandardModeLoss, ALongOutputMessageLosesTheInputThatArrivesMeanwhile) {
    struct {
        uint32_t sysexLength;
        Loss loss;
    } cases[] = {
        // 4.2, 16.7, 66.7 and 266.7 ms with interrupts off: one byte survives in the
        // receiver, every other byte that arrives meanwhile is overrun.
        {16, {300, 287, 13, 95}},
        {64, {300, 239, 61, 79}},
        {256, {300, 47, 253, 15}},
        {1024, {300, 1, 299, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(LongOutputLoss(c.sysexLength), c.loss) << c.sysexLength;
}

}  // namespace
}  // namespace oxal::testing
