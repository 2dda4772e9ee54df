// OXALMID in the System VM with OXALVXD loaded: what goes out comes back whole, and a long
// System Exclusive burst reaches the client's buffers whole.
#include "scenarios/scenario.h"

namespace oxal::testing {
namespace {

TEST(EnhancedEndToEnd, TheDriverRunsInTheSystemVmBehindTheVirtualUart) {
    TestMachine t(kScenarioIni, WindowsMode::Enhanced);
    Machine& m = *t;
    EXPECT_EQ(m.enableResult(), 0);
    InputClient client(m);
    ASSERT_EQ(client.openResult, 0u);
    Win386& k = *m.win386();
    EXPECT_EQ(k.portOwner(0), k.systemVm());
    // Covers the seven registers 0x3F8 to 0x3FE; the scratch register at 0x3FF is left out.
    for (uint16_t p = 0x3F8; p < 0x3FF; ++p) EXPECT_TRUE(k.localTrapping(k.systemVm(), p));
    // The UART keeps its receive interrupt and OUT2 whatever the driver wrote.
    EXPECT_EQ(m.pc().uart(0)->ier() & 0x01, 0x01);
    // On a PC, OUT2 gates the UART's interrupt onto the IRQ line, so with it low no received byte
    // would interrupt.
    EXPECT_TRUE(m.pc().uart(0)->out2());
}

TEST(EnhancedEndToEnd, NotesAndSystemExclusiveLoopedBackArriveWhole) {
    TestMachine t(kScenarioIni, WindowsMode::Enhanced);
    Machine& m = *t;
    m.pc().line(0)->setFarEnd(pc::SerialLine::FarEnd::Loopback);
    InputClient client(m);
    // One buffer is enough: the 600-byte message fits whole, so a single LONG entry is expected.
    client.AddBuffer(1024);
    midiInStart(client.handle);
    HMIDIOUT out = 0;
    ASSERT_EQ(midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    std::vector<std::string> expected;
    char text[32];
    for (uint8_t key = 0; key < 50; ++key) {
        // Status sits in the low byte, then key, then velocity: key 5 gives 0x400590.
        DWORD note = 0x400090u | (static_cast<DWORD>(key) << 8);
        EXPECT_EQ(midiOutShortMsg(out, note), MMSYSERR_NOERROR);
        std::snprintf(text, sizeof text, "DATA %X", note);
        expected.push_back(text);
        m.runFor(pc::kMillisecond);
    }
    std::vector<uint8_t> sysex = SysEx(600);
    FARPTR h = OutputHeader(out, sysex);
    EXPECT_EQ(midiOutLongMsg(out, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    m.runFor(2 * pc::kSecond);
    // The message is sent after the fifty notes, so it must come back last; comparing whole lists
    // also catches a lost, repeated or reordered entry.
    expected.push_back("LONG 0:" + Hex(sysex));
    EXPECT_EQ(client.Describe(), expected);
    EXPECT_EQ(m.pc().uart(0)->overruns(), 0u);
}

TEST(EnhancedEndToEnd, ALongSystemExclusiveBurstFillsTheQueuedBuffersWholeAndInOrder) {
    TestMachine t(kScenarioIni, WindowsMode::Enhanced);
    Machine& m = *t;
    InputClient client(m);
    // 10000 bytes fill two buffers of 4096 and put the last 1808 in the third, so all three must
    // come back.
    for (int i = 0; i < 3; ++i) client.AddBuffer(4096);
    midiInStart(client.handle);
    std::vector<uint8_t> sysex = SysEx(10000);
    SendAndSettle(m, sysex);
    m.runFor(200 * pc::kMillisecond);
    std::vector<uint8_t> got = LongBytes(client);
    EXPECT_EQ(got.size(), sysex.size());
    EXPECT_TRUE(got == sysex);
    ASSERT_EQ(client.notes.size(), 4u);  // MIM_OPEN and three buffers, nothing after
    EXPECT_EQ(client.notes.back().message, static_cast<UINT>(MIM_LONGDATA));
    // Another second of virtual time must add no notification, such as a buffer returned twice.
    size_t before = client.notes.size();
    m.runFor(pc::kSecond);
    EXPECT_EQ(client.notes.size(), before);
}

}  // namespace
}  // namespace oxal::testing
