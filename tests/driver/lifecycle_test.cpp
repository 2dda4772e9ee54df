// Loading, enabling and disabling the driver, seen on the bus.
#include <gtest/gtest.h>

#include "oxalmid.h"
#include "support/testing.h"
#include "win16/midiin.h"
#include "win16/midiout.h"

namespace oxal::testing {
namespace {

MachineOptions Logged(const WindowsDirectory& w) {
    MachineOptions o = TestOptions(w);
    o.pc.busLogging = true;
    return o;
}

// IMR read (IRQ 4 is masked at boot, so nothing is written), LCR with the divisor latch,
// divisor high then low, LCR, IER, LSR read, MCR, EOI, unmask.
std::vector<Access> EnableSequence(uint8_t divisorLow, uint8_t lcr) {
    return {R(0x21, 0xF8), W(0x3FB, 0x80), W(0x3F9, 0x00), W(0x3F8, divisorLow),
            W(0x3FB, lcr), W(0x3F9, 0x01), R(0x3FD, 0x60), W(0x3FC, 0x03),
            W(0x20, 0x64), R(0x21, 0xF8),  W(0x21, 0xE8)};
}

TEST(EnableDriver, ProgramsTheUartInOrderAtTheDefaultSettings) {
    WindowsDirectory w("[OXALMID.DRV]\nSerialPort=1\n");
    Machine m(Logged(w));
    EXPECT_EQ(m.loadResult(), 1);
    EXPECT_EQ(m.enableResult(), 0);
    EXPECT_EQ(Accesses(m.pc().busLog()), EnableSequence(0x03, 0x03));
    EXPECT_EQ(m.pc().vectors()[0x0C], m.pc().code().addressOf(ReceiveInterrupt));
    EXPECT_EQ(+driverState.driverEnabled, 1);
    EXPECT_EQ(m.pc().uart(0)->divisor(), 3);
}

TEST(EnableDriver, TakesTheLineSettingsAfresh) {
    WindowsDirectory w("[OXALMID.DRV]\nSerialPort=1\nBaudRate=9600\nDataBits=7\nParity=EVEN\n");
    Machine m(Logged(w));
    EXPECT_EQ(Accesses(m.pc().busLog()), EnableSequence(0x0C, 0x1A));
}

TEST(EnableDriver, TwiceSwapsNoVectorAndTouchesNothing) {
    TestMachine t;
    Machine& m = *t;
    FARPROC bios = driverState.previousVector;
    EXPECT_EQ(m.pc().code().name(bios), "BIOS IRQ 4");
    m.pc().setBusLogging(true);
    EXPECT_EQ(m.sendDriverMessage(DRV_ENABLE, 0, 0), 0);
    EXPECT_TRUE(m.pc().busLog().empty());
    EXPECT_EQ(+driverState.previousVector, bios);
}

TEST(DisableDriver, WithoutEnableTouchesNoPortAndNoVector) {
    TestMachine t("[OXALMID.DRV]\n");  // no port: enable refused
    Machine& m = *t;
    EXPECT_EQ(m.enableResult(), 1);
    auto vectors = m.pc().vectors();
    m.pc().setBusLogging(true);
    EXPECT_EQ(m.sendDriverMessage(DRV_DISABLE, 0, 0), 1);
    EXPECT_TRUE(m.pc().busLog().empty());
    EXPECT_EQ(m.pc().vectors(), vectors);
    // Both device entry points then report no devices.
    EXPECT_EQ(m.modMessage(0, MODM_GETNUMDEVS, 0, 0), 0u);
    EXPECT_EQ(m.midMessage(0, MIDM_GETNUMDEVS, 0, 0), 0u);
    EXPECT_EQ(m.modMessage(0, MODM_OPEN, 0, 0), MMSYSERR_NOTENABLED);
}

TEST(DisableDriver, SuspendsReceptionAndOutputAndEnableResumesThem) {
    TestMachine t;
    Machine& m = *t;
    // Reception on, input started, output claimed: what open devices leave.
    ASSERT_EQ(EnableReceive(), 0);
    MarkInputStarted();
    ASSERT_EQ(ClaimOutput(), 0);
    FARPROC bios = driverState.previousVector;

    m.pc().setBusLogging(true);
    EXPECT_EQ(m.sendDriverMessage(DRV_DISABLE, 0, 0), 1);
    // OUT2 off, then the mask bit back (masked, as at boot), then the vector.
    EXPECT_EQ(Accesses(m.pc().busLog()),
              (std::vector<Access>{R(0x3FC, 0x0B), W(0x3FC, 0x03), R(0x21, 0xE8), W(0x21, 0xF8)}));
    EXPECT_EQ(m.pc().vectors()[0x0C], bios);
    EXPECT_EQ(+driverState.inputFlags, INPUT_WAS_RECEIVING | INPUT_WAS_STARTED);
    EXPECT_EQ(+driverState.outputFlags, OUTPUT_WAS_CLAIMED);
    EXPECT_EQ(+driverState.driverEnabled, 0);

    // Bytes that arrive while disabled are lost with the reprogramming.
    m.pc().line(0)->sendAt(m.now(), 0x90);
    m.runFor(pc::kMillisecond);

    m.pc().clearBusLog();
    EXPECT_EQ(m.sendDriverMessage(DRV_ENABLE, 0, 0), 0);
    std::vector<Access> expected = EnableSequence(0x03, 0x03);
    expected[0] = R(0x21, 0xF8);
    // EnableReceive drains the UART (LSR, RBR, IIR), sets OUT2 and acknowledges.
    for (Access a : {R(0x3FD, 0x60), R(0x3F8, 0x90), R(0x3FA, 0x01), R(0x3FC, 0x03), W(0x3FC, 0x0B),
                     W(0x20, 0x64)})
        expected.push_back(a);
    auto got = Accesses(m.pc().busLog());
    // The LSR read of the enable sequence sees the waiting byte.
    expected[6] = R(0x3FD, 0x61);
    expected[11] = R(0x3FD, 0x61);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(+driverState.inputFlags, INPUT_RECEIVING | INPUT_STARTED);
    EXPECT_EQ(+driverState.outputFlags, OUTPUT_CLAIMED);
    EXPECT_TRUE(m.pc().uart(0)->out2());
}

TEST(DisableDriver, ReceptionClosedWhileDisabledStaysOffAfterEnable) {
    TestMachine t;
    Machine& m = *t;
    ASSERT_EQ(EnableReceive(), 0);
    m.sendDriverMessage(DRV_DISABLE, 0, 0);
    m.sendDriverMessage(DRV_ENABLE, 0, 0);
    EXPECT_TRUE(m.pc().uart(0)->out2());
    // The input device closes: reception off. Disable and enable again keep it off.
    EXPECT_EQ(DisableReceive(), 0);
    m.sendDriverMessage(DRV_DISABLE, 0, 0);
    m.sendDriverMessage(DRV_ENABLE, 0, 0);
    EXPECT_FALSE(m.pc().uart(0)->out2());
    EXPECT_EQ(+driverState.inputFlags, 0);
    EXPECT_EQ(EnableReceive(), 0);  // a later open can switch it on
}

TEST(DisableDriver, ANewRateTakesEffectAtTheNextEnable) {
    TestMachine t;
    Machine& m = *t;
    m.sendDriverMessage(DRV_DISABLE, 0, 0);
    m.profiles().writeString("OXALMID.DRV", "BaudRate", "9600", "SYSTEM.INI");
    m.pc().setBusLogging(true);
    m.sendDriverMessage(DRV_ENABLE, 0, 0);
    auto divisor = m.pc().busLogFor(0x3F8, 0x3F9);
    ASSERT_GE(divisor.size(), 2u);
    EXPECT_EQ(Accesses({divisor[0], divisor[1]}),
              (std::vector<Access>{W(0x3F9, 0x00), W(0x3F8, 0x0C)}));
    EXPECT_EQ(m.pc().uart(0)->divisor(), 12);
}

TEST(DriverProc, AnswersTheHostsMessages) {
    TestMachine t;
    Machine& m = *t;
    for (UINT message : {DRV_LOAD, DRV_OPEN, DRV_CLOSE, DRV_FREE, DRV_QUERYCONFIGURE})
        EXPECT_EQ(m.sendDriverMessage(message, 0, 0), 1) << message;
    // Message 0 and 0x0B go to DefDriverProc with the arguments unchanged; its answer returns.
    m.defDriverProcResult = 0x12345678;
    EXPECT_EQ(m.sendDriverMessage(0, 7, -9), 0x12345678);
    EXPECT_EQ(m.sendDriverMessage(0x0B, 0x10000, 2), 0x12345678);
    ASSERT_EQ(m.defDriverProcCalls.size(), 2u);
    EXPECT_EQ(m.defDriverProcCalls[0].message, 0);
    EXPECT_EQ(m.defDriverProcCalls[0].p1, 7);
    EXPECT_EQ(m.defDriverProcCalls[0].p2, -9);
    EXPECT_EQ(m.defDriverProcCalls[1].message, 0x0B);
    EXPECT_EQ(m.defDriverProcCalls[1].driverId, 1u);
}

TEST(Load, AMissingWindowsDirectoryGivesTheDefaults) {
    WindowsDirectory w;
    MachineOptions o = TestOptions(w);
    o.windowsDirectory = w.path() / "nowhere";
    Machine m(o);
    EXPECT_EQ(m.libEntryResult(), 1);  // the library loads whether or not a port is configured
    EXPECT_EQ(+driverState.instanceHandle, m.midiDriverInstance());
    EXPECT_EQ(+driverState.portBase, kNoPort);
    EXPECT_EQ(m.enableResult(), 1);
}

TEST(Load, MalformedValuesAreReadAsTheyComeAndNeverCrash) {
    const char* inis[] = {
        "[OXALMID.DRV]\nSerialPort=1x\nBaudRate=\x01\x02\nDataBits=-3\nStopBits=\nParity\n",
        "[OXALMID.DRV\nSerialPort=1\n",          // a broken header: no section
        "SerialPort=1\n[OXALMID.DRV]\n=\n==\n",  // keys outside a section
        "[OXALMID.DRV]\nSerialPort=99999999999999999999\n",
        "\xff\xfe[OXALMID.DRV]\r\r\nSerialPort=1\0garbage\n",
    };
    for (const char* ini : inis) {
        TestMachine m(ini);
        EXPECT_EQ(m->libEntryResult(), 1);
    }
    TestMachine m(inis[0]);
    EXPECT_EQ(+driverState.portBase, 0x3F8);  // "1x" reads as 1
    EXPECT_EQ(m->pc().uart(0)->divisor(), 3);
    EXPECT_EQ(m->pc().uart(0)->lcr(), 0x00);  // -3 - 5 wraps to 5 data bits
}

// Both devices share the one UART: closing either, in either order, leaves the other working,
// and a device closed and opened again while the other stays open works as before.
TEST(SharedPort, ClosingOneDeviceLeavesTheOtherItsUart) {
    for (bool inputFirst : {true, false}) {
        SCOPED_TRACE(inputFirst ? "input closed first" : "output closed first");
        TestMachine t;
        Machine& m = *t;
        std::vector<UINT> heard;
        FARPROC callback = m.addCallback(
            [&](HDRVR, UINT message, DWORD, DWORD, DWORD) { heard.push_back(message); });
        HMIDIOUT out = 0;
        HMIDIIN in = 0;
        ASSERT_EQ(midiOutOpen(&out, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInOpen(&in, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
        heard.clear();
        if (inputFirst) {
            ASSERT_EQ(midiInClose(in), MMSYSERR_NOERROR);
            EXPECT_FALSE(m.pc().uart(0)->out2());
            EXPECT_EQ(midiOutShortMsg(out, 0x643C90), MMSYSERR_NOERROR);
            m.runFor(2 * pc::kMillisecond);
            EXPECT_EQ(m.pc().line(0)->transmitted(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
            ASSERT_EQ(midiInOpen(&in, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
            ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
        } else {
            ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
            ASSERT_EQ(midiOutOpen(&out, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
            EXPECT_EQ(midiOutShortMsg(out, 0x643C90), MMSYSERR_NOERROR);
            ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
        }
        EXPECT_TRUE(m.pc().uart(0)->out2());
        EXPECT_EQ(m.pc().uart(0)->mcr() & 0x03, 0x03);  // DTR and RTS stay on throughout
        m.pc().line(0)->send({0x80, 0x3C, 0x00}, m.now());
        m.runFor(2 * pc::kMillisecond);
        std::vector<UINT> expected =
            inputFirst ? std::vector<UINT>{MIM_CLOSE, MIM_OPEN, MIM_DATA}
                       : std::vector<UINT>{MOM_CLOSE, MOM_OPEN, MOM_CLOSE, MIM_DATA};
        EXPECT_EQ(heard, expected);
        EXPECT_EQ(m.pc().line(0)->transmitted(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
    }
}

}  // namespace
}  // namespace oxal::testing

namespace oxal::testing {
namespace {

// Open devices survive a disable and an enable, and their clients hear nothing of either.
TEST(DisableDriver, OpenDevicesSurviveAndNoClientIsNotified) {
    TestMachine t;
    Machine& m = *t;
    std::vector<UINT> heard;
    FARPROC callback =
        m.addCallback([&](HDRVR, UINT message, DWORD, DWORD, DWORD) { heard.push_back(message); });
    HMIDIOUT out = 0;
    HMIDIIN in = 0;
    ASSERT_EQ(midiOutOpen(&out, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInOpen(&in, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    EXPECT_EQ(heard, (std::vector<UINT>{MOM_OPEN, MIM_OPEN}));
    heard.clear();

    m.sendDriverMessage(DRV_DISABLE, 0, 0);
    EXPECT_FALSE(m.pc().uart(0)->out2());
    m.pc().line(0)->send({0x90, 0x3C, 0x64}, m.now());  // lost while disabled
    m.runFor(2 * pc::kMillisecond);
    m.sendDriverMessage(DRV_ENABLE, 0, 0);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(+driverState.outputOpen, 1);
    EXPECT_EQ(+driverState.inputState, InputStarted);

    // Both devices work again: a note goes out and one comes in.
    EXPECT_EQ(midiOutShortMsg(out, 0x643C90), MMSYSERR_NOERROR);
    m.pc().line(0)->send({0x80, 0x3C, 0x00}, m.now());
    m.runFor(2 * pc::kMillisecond);
    EXPECT_EQ(m.pc().line(0)->transmitted(), (std::vector<uint8_t>{0x90, 0x3C, 0x64}));
    EXPECT_EQ(heard, (std::vector<UINT>{MIM_DATA}));
}

}  // namespace
}  // namespace oxal::testing
