// The multimedia timer, and MIDI sent from its callbacks while the application sends too.
#include <gtest/gtest.h>

#include "output/output_fixture.h"
#include "win16/mmtimer.h"

namespace oxal::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// One 8254 period of 1193 input clocks.
constexpr double kTickNs = 1193.0 * 1e9 / 1193182.0;

struct Fire {
    UINT id;
    UINT msg;
    DWORD user;
    pc::Nanoseconds time;
    bool interrupts;
    uint8_t inService;
};

struct TimerClient {
    explicit TimerClient(Machine& m) : machine(m) {
        callback = m.addCallback([this](HDRVR id, UINT msg, DWORD user, DWORD, DWORD) {
            fires.push_back({id, msg, user, machine.now(), (ReadFlags() & kFlagInterrupt) != 0,
                             machine.pc().pic().master().isr()});
            if (onFire) onFire();
        });
    }
    Machine& machine;
    FARPROC callback;
    std::vector<Fire> fires;
    std::function<void()> onFire;
};

TEST(MultimediaTimer, ProgramsChannelZeroAndFiresPeriodicallyWithTheInterruptEnded) {
    TestMachine t;
    Machine& m = *t;
    TimerClient c(m);
    m.pc().setBusLogging(true);
    UINT id = timeSetEvent(3, 1, c.callback, 0xFEEDF00D, TIME_PERIODIC);
    ASSERT_NE(id, 0);
    EXPECT_EQ(Accesses(m.pc().busLog()),
              (std::vector<Access>{W(0x43, 0x34), W(0x40, 0xA9), W(0x40, 0x04)}));
    pc::Nanoseconds loaded = m.now();
    m.pc().clearBusLog();
    m.runFor(31 * pc::kMillisecond);
    ASSERT_EQ(c.fires.size(), 10u);
    for (size_t i = 0; i < c.fires.size(); ++i) {
        SCOPED_TRACE(i);
        const Fire& f = c.fires[i];
        EXPECT_EQ(f.id, id);
        EXPECT_EQ(f.msg, 0);
        EXPECT_EQ(f.user, 0xFEEDF00Du);
        // Every third tick, one bus cycle (the EOI) after the edge.
        double edge = static_cast<double>(loaded) + 3.0 * kTickNs * static_cast<double>(i + 1);
        EXPECT_NEAR(static_cast<double>(f.time), edge + 1000.0, 1000.0);
        // Ended before the callback runs, and called with interrupts enabled.
        EXPECT_TRUE(f.interrupts);
        EXPECT_EQ(f.inService, 0);
    }
    // Each tick is one EOI and nothing else.
    for (const auto& a : Accesses(m.pc().busLog())) EXPECT_EQ(a, W(0x20, 0x20));
    EXPECT_EQ(m.pc().busLog().size(), 31u);
}

TEST(MultimediaTimer, OneShotsFireOnceKilledEventsStopAndTheChannelStopsWithTheLast) {
    TestMachine t;
    Machine& m = *t;
    TimerClient c(m);
    UINT once = timeSetEvent(2, 0, c.callback, 1, TIME_ONESHOT);
    UINT periodic = timeSetEvent(1, 0, c.callback, 2, TIME_PERIODIC);
    ASSERT_NE(once, 0);
    ASSERT_NE(periodic, once);
    m.runFor(5 * pc::kMillisecond + 500 * pc::kMicrosecond);
    std::vector<DWORD> users;
    for (const auto& f : c.fires) users.push_back(f.user);
    EXPECT_EQ(users, (std::vector<DWORD>{2, 1, 2, 2, 2, 2}));  // ticks 1, 2 (both), 3, 4, 5
    EXPECT_EQ(timeKillEvent(once), TIMERR_NOCANDO);            // already over
    EXPECT_EQ(timeKillEvent(periodic), TIMERR_NOERROR);
    EXPECT_EQ(timeKillEvent(periodic), TIMERR_NOCANDO);
    m.pc().setBusLogging(true);
    m.runFor(10 * pc::kMillisecond);
    EXPECT_EQ(c.fires.size(), 6u);
    EXPECT_TRUE(m.pc().busLog().empty());  // no more timer interrupts

    // An event killed from its own callback does not fire again.
    UINT self = 0;
    c.onFire = [&] { EXPECT_EQ(timeKillEvent(self), TIMERR_NOERROR); };
    self = timeSetEvent(1, 0, c.callback, 3, TIME_PERIODIC);
    m.runFor(5 * pc::kMillisecond);
    EXPECT_EQ(c.fires.size(), 7u);
}

TEST(MultimediaTimer, RefusesWhatItCannotDo) {
    TestMachine t;
    Machine& m = *t;
    TimerClient c(m);
    EXPECT_EQ(timeSetEvent(0, 0, c.callback, 0, TIME_ONESHOT), 0);
    EXPECT_EQ(timeSetEvent(5, 0, 0, 0, TIME_ONESHOT), 0);
    EXPECT_EQ(timeSetEvent(5, 0, c.callback, 0, 2), 0);
    EXPECT_EQ(timeKillEvent(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeKillEvent(77), TIMERR_NOCANDO);
    m.runFor(10 * pc::kMillisecond);
    EXPECT_TRUE(c.fires.empty());
}

TEST(MultimediaTimer, ACallbackThatSendsForSeveralTicksLosesNone) {
    TestMachine t;
    Machine& m = *t;
    OutputClient out(m);
    ASSERT_EQ(out.open(), MMSYSERR_NOERROR);
    TimerClient c(m);
    // The first callback sends eight notes: about 6.25 ms of polling at interrupt time.
    c.onFire = [&] {
        if (c.fires.size() != 1) return;
        for (int i = 0; i < 8; ++i) out.send(static_cast<DWORD>(0x402490 + (i << 8)));
    };
    pc::Nanoseconds start = m.now();
    UINT id = timeSetEvent(1, 0, c.callback, 0, TIME_PERIODIC);
    m.runFor(20 * pc::kMillisecond);
    timeKillEvent(id);
    // One call for every tick, the ones that fell due meanwhile caught up after the long one.
    auto ticks = static_cast<size_t>(static_cast<double>(m.now() - start) / kTickNs);
    EXPECT_EQ(c.fires.size(), ticks);
    EXPECT_GT(c.fires[1].time, c.fires[0].time + 5 * pc::kMillisecond);
    EXPECT_EQ(Wire(m).size(), 24u);
}

TEST(OutputNesting, ALongMessageHoldsInterruptsOffForItsWholeLength) {
    TestMachine t;
    Machine& m = *t;
    OutputClient app(m);
    ASSERT_EQ(app.open(), MMSYSERR_NOERROR);
    Bytes sysex(40, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    FARPTR h = NewHeader(app.handle, sysex);
    TimerClient seq(m);
    seq.onFire = [&] { app.send(0xF8); };
    UINT id = timeSetEvent(1, 0, seq.callback, 0, TIME_PERIODIC);
    m.runFor(1500 * pc::kMicrosecond);
    pc::Nanoseconds start = m.now();
    ASSERT_EQ(midiOutLongMsg(app.handle, h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    pc::Nanoseconds returned = m.now();
    timeKillEvent(id);
    m.runFor(pc::kMillisecond);
    // Ten ticks fell in the 10 ms of the buffer; the processor took one of them, latched at
    // the controller, as soon as the interrupt state was put back, ahead of MOM_DONE, and its
    // clock went out after the buffer.
    ASSERT_EQ(seq.fires.size(), 2u);
    EXPECT_LT(seq.fires[0].time, start);
    EXPECT_LT(seq.fires[1].time, returned);
    ASSERT_EQ(app.notes.back().message, MOM_DONE);
    // The last byte of the buffer enters the UART when the 38th has left it.
    auto log = WireLog(m);
    ASSERT_EQ(log.size(), 42u);
    EXPECT_GT(seq.fires[1].time, log[38].time);
    EXPECT_LT(seq.fires[1].time, log[39].time);
    Bytes want = sysex;
    want.insert(want.begin(), 0xF8);
    want.push_back(0xF8);
    EXPECT_EQ(Wire(m), want);
}

// Names the messages on the wire: C a clock, A<n> the application's notes, N<n> the sequencer's.
std::string Tokens(const Bytes& wire) {
    std::string out;
    for (size_t i = 0; i < wire.size();) {
        if (!out.empty()) out += ' ';
        if (wire[i] == 0xF8) {
            out += "C";
            i += 1;
        } else if (i + 2 < wire.size() && (wire[i] == 0x90 || wire[i] == 0x99)) {
            bool app = wire[i] == 0x90;
            out += app ? 'A' : 'N';
            out += std::to_string(wire[i + 1] - (app ? 0x3C : 0x24));
            i += 3;
        } else {
            out += "?";
            i += 1;
        }
    }
    return out;
}

// A sequencer: a 1 ms timer callback sends a clock every tick and a drum note every second
// tick, while the application sends a run of notes at task time. A callback that finds the
// pump running only queues; the pump below sends the clock after the message in progress and
// the note after that.
void NestingUnderTheApplication(WindowsMode mode) {
    TestMachine t(mode == WindowsMode::Enhanced
                      ? "[386Enh]\ndevice=*vpicd\ndevice=*vcd\ndevice=oxalvxd.386\n\n"
                        "[OXALMID.DRV]\nSerialPort=1\n"
                      : "[OXALMID.DRV]\nSerialPort=1\n",
                  mode);
    Machine& m = *t;
    OutputClient app(m);
    ASSERT_EQ(app.open(), MMSYSERR_NOERROR);
    TimerClient seq(m);
    std::string calls;  // per tick: P took the pump, Q only queued, ! queued and sent
    seq.onFire = [&] {
        size_t tick = seq.fires.size();
        bool nested = driverState.pumpIdle == 0;
        size_t before = Wire(m).size();
        app.send(0xF8);
        if (tick % 2 == 0) app.send(static_cast<DWORD>(0x402499 + (tick << 8)));
        calls += nested ? (Wire(m).size() == before ? "Q" : "!") : "P";
    };
    UINT id = timeSetEvent(1, 0, seq.callback, 0, TIME_PERIODIC);
    m.runFor(1500 * pc::kMicrosecond);  // one tick while the line is quiet
    for (int i = 1; i <= 4; ++i) app.send(static_cast<DWORD>(0x643C90 + (i << 8)));
    pc::Nanoseconds returned = m.now();
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    m.runFor(2 * pc::kMillisecond);

    // Tick 1 pumps its own clock. Ticks 2 to 9 land while one of the application's calls is
    // sending; each clock follows the message in progress, each note follows its clock, and
    // the application's next note waits for the pump that holds them to finish. Tick 9's clock
    // comes while tick 8's note is going out, and follows it.
    EXPECT_EQ(Tokens(Wire(m)), "C A1 A2 C N2 C A3 C N4 C A4 C N6 C N8 C C");
    EXPECT_EQ(calls, "PQQQQQQQQ");
    // From the application's first byte on, the line never rests.
    auto log = WireLog(m);
    pc::Nanoseconds character = m.pc().uart(0)->characterTime();
    for (size_t i = 2; i < log.size(); ++i) EXPECT_EQ(log[i].time - log[i - 1].time, character);
    EXPECT_GT(returned, log[log.size() - 3].time);  // the last call drained the ring
    EXPECT_EQ(+driverState.pumpIdle, 1);
}

// The same in standard mode and in enhanced mode, where every access to the UART is trapped
// and the timer's interrupt is reflected into the System VM.
TEST(OutputNesting, TimerCallbacksQueueUnderTheApplicationsPumpAndPumpThemselvesWhenIdle) {
    for (WindowsMode mode : {WindowsMode::Standard, WindowsMode::Enhanced}) {
        SCOPED_TRACE(mode == WindowsMode::Enhanced ? "enhanced" : "standard");
        NestingUnderTheApplication(mode);
    }
}

}  // namespace
}  // namespace oxal::testing
