// The same traffic in standard mode and in enhanced mode with OXALVXD: bytes sent to the PC,
// bytes that reached the client, bytes lost. Enhanced mode loses nothing in any of them.
#include "scenarios/scenario.h"

namespace oxal::testing {
namespace {

// A long System Exclusive message sent (the driver keeps interrupts off for its whole length)
// while another arrives.
Figures FullDuplex(WindowsMode mode) {
    TestMachine t(kScenarioIni, mode);
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(4096);
    midiInStart(client.handle);
    HMIDIOUT out = 0;
    EXPECT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    std::vector<uint8_t> incoming = SysEx(2000, 3), outgoing = SysEx(2000, 5);
    m.pc().line(0)->send(incoming, m.now() + 5 * pc::kMillisecond);
    FARPTR h = OutputHeader(out, outgoing);
    EXPECT_EQ(midiOutLongMsg(out, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    m.runFor(3 * pc::kSecond);
    EXPECT_TRUE(m.pc().line(0)->transmitted() == outgoing) << ModeName(mode);
    Figures f;
    f.sent = m.pc().line(0)->bytesToPc();
    std::vector<uint8_t> got = LongBytes(client);
    f.received = got.size();
    f.lost = f.sent - f.received;
    if (mode == WindowsMode::Enhanced) {
        EXPECT_TRUE(got == incoming);
    }
    return f;
}

// 100 notes back to back to a client whose function callback computes for 2 ms on each.
Figures SlowCallback(WindowsMode mode) {
    TestMachine t(kScenarioIni, mode);
    Machine& m = *t;
    InputClient client(m);
    midiInStart(client.handle);
    client.onNotify = [&](const Notification& n) {
        if (n.message == MIM_DATA) m.spend(2 * pc::kMillisecond);
    };
    std::vector<uint8_t> bytes;
    std::vector<DWORD> notes;
    for (uint8_t key = 0; key < 100; ++key) {
        bytes.insert(bytes.end(), {0x90, key, 0x40});
        notes.push_back(0x400090u | (static_cast<DWORD>(key) << 8));
    }
    SendAndSettle(m, bytes);
    m.runFor(pc::kSecond);
    std::vector<DWORD> got;
    for (const Notification& n : client.notes)
        if (n.message == MIM_DATA) got.push_back(n.p1);
    if (mode == WindowsMode::Enhanced) {
        EXPECT_EQ(got, notes);
    }
    Figures f;
    f.sent = m.pc().line(0)->bytesToPc();
    f.received = 3 * got.size();
    f.lost = f.sent > f.received ? f.sent - f.received : 0;
    return f;
}

// The 10000-byte burst of the long System Exclusive scenario.
Figures LongSysEx(WindowsMode mode) {
    TestMachine t(kScenarioIni, mode);
    Machine& m = *t;
    InputClient client(m);
    for (int i = 0; i < 3; ++i) client.AddBuffer(4096);
    midiInStart(client.handle);
    SendAndSettle(m, SysEx(10000));
    m.runFor(200 * pc::kMillisecond);
    Figures f;
    f.sent = m.pc().line(0)->bytesToPc();
    f.received = LongBytes(client).size();
    f.lost = f.sent - f.received;
    return f;
}

TEST(CompareModes, EnhancedModeLosesNothingWhereStandardModeMayLose) {
    struct Scenario {
        const char* name;
        Figures (*run)(WindowsMode);
    };
    const Scenario scenarios[] = {
        {"full duplex, 2000-byte SysEx each way", FullDuplex},
        {"callback 2 ms per note, 100 notes", SlowCallback},
        {"10000-byte SysEx burst", LongSysEx},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        Figures standard = s.run(WindowsMode::Standard);
        Figures enhanced = s.run(WindowsMode::Enhanced);
        Report(s.name, WindowsMode::Standard, standard);
        Report(s.name, WindowsMode::Enhanced, enhanced);
        EXPECT_EQ(enhanced.lost, 0u);
        EXPECT_EQ(enhanced.sent, standard.sent);
    }
}

}  // namespace
}  // namespace oxal::testing
