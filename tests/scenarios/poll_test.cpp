// PollPortByte is its loop of InPortByte: the same answer and count of reads, the same bus
// accesses at the same times, the same interrupts at the same places, in standard mode, from a
// VM through OXALVXD's trapped registers, and in ring 0.
#include "pcio.h"
#include "scenarios/scenario.h"

namespace oxal::testing {
namespace {

using pc::kMicrosecond;
using pc::kMillisecond;

struct PollCase {
    const char* name;
    WindowsMode mode;
    bool ring0;     // polled by ring-0 code (enhanced mode)
    uint16_t port;  // polled port
    uint8_t mask, match;
    uint8_t anyOf;  // bits that end the poll when set
    uint32_t count;
    bool interruptsOff;  // polled with interrupts disabled
    bool stuck;          // the transmitter never empties
    int bytesIn;         // notes the far end sends while the poll runs
};

void PrintTo(const PollCase& c, std::ostream* os) {
    *os << c.name;
}

// What one run shows: the poll's answer, its reads, and everything the machine did.
struct Outcome {
    uint8_t value = 0;
    uint32_t reads = 0;
    pc::Nanoseconds end = 0;
    std::vector<pc::BusAccess> bus;
    std::vector<std::string> notes;
    uint64_t accesses = 0, trapped = 0;
    uint64_t repeated = 0;  // accesses the machine charged without making them
};

Outcome RunPoll(const PollCase& c, bool usePoll) {
    Win386::auditSettledReads = true;
    TestMachine t(kScenarioIni, c.mode);
    Machine& m = *t;
    InputClient client(m);
    client.AddBuffer(256);
    midiInStart(client.handle);
    pc::Uart& uart = *m.pc().uart(0);
    if (c.stuck) uart.setTransmitterStuck(true);
    // Two bytes out: the transmitter is empty two character times later.
    OutPortByte(0x3F8, 0x90);
    OutPortByte(0x3F8, 0x3C);
    std::vector<uint8_t> in;
    for (int i = 0; i < c.bytesIn; ++i) in.push_back(i % 3 ? 0x40 : 0x90);
    m.pc().line(0)->send(in, m.now() + 30 * kMicrosecond);
    if (c.port == 0x61) {
        // Channel 2 counts a millisecond, as the device's calibration has it do.
        OutPortByte(0x43, 0xB0);
        OutPortByte(0x42, 0xA9);
        OutPortByte(0x42, 0x04);
        OutPortByte(0x61, 0x01);
    }
    m.pc().setBusLogging(true);
    m.pc().clearBusLog();
    Outcome o;
    auto body = [&] {
        if (c.interruptsOff) DisableInterrupts();
        if (usePoll) {
            o.value = PollPortByte(c.port, c.mask, c.match, c.anyOf, c.count, &o.reads);
        } else {
            do {
                o.value = InPortByte(c.port);
                ++o.reads;
            } while ((o.value & c.mask) != c.match && !(o.value & c.anyOf) && o.reads < c.count);
        }
        if (c.interruptsOff) EnableInterrupts();
    };
    if (c.ring0)
        m.win386()->runInRing0(body);
    else
        body();
    o.end = m.now();
    m.runFor(5 * kMillisecond);
    o.bus = m.pc().busLog();
    for (const Notification& n : client.notes) {
        char text[64];
        std::snprintf(text, sizeof text, "%u %08X at %llu", n.message, n.p1,
                      static_cast<unsigned long long>(n.time));
        o.notes.push_back(text);
    }
    o.accesses = m.pc().busAccesses();
    o.repeated = m.pc().repeatedAccesses();
    o.trapped = m.win386() ? m.win386()->trappedAccesses() : 0;
    if (m.win386()) {
        EXPECT_EQ(m.win386()->settledReadAuditFailures(), 0u);
    }
    Win386::auditSettledReads = false;
    return o;
}

class Poll : public ::testing::TestWithParam<PollCase> {};

TEST_P(Poll, AnswersTakesTimeAndLetsInterruptsInAsItsLoopOfReads) {
    const PollCase& c = GetParam();
    Outcome loop = RunPoll(c, false);
    Outcome poll = RunPoll(c, true);
    EXPECT_EQ(poll.value, loop.value);
    EXPECT_EQ(poll.reads, loop.reads);
    EXPECT_EQ(poll.end, loop.end);
    EXPECT_EQ(poll.notes, loop.notes);
    EXPECT_EQ(poll.accesses, loop.accesses);
    EXPECT_EQ(poll.trapped, loop.trapped);
    EXPECT_EQ(poll.bus.size(), loop.bus.size());
    EXPECT_TRUE(poll.bus == loop.bus);
    // The cases wait long enough for the machine to have something to skip, but for the
    // timer, whose every read answers with the time.
    EXPECT_GT(loop.reads, 20u);
    if (c.anyOf) {
        EXPECT_NE(loop.value & c.anyOf, 0);  // the case ends at such a bit
    }
    EXPECT_EQ(loop.repeated, 0u);
    if (c.port != 0x61) {
        EXPECT_GT(poll.repeated, poll.reads / 2);
    } else {
        EXPECT_EQ(poll.repeated, 0u);
    }
}

constexpr WindowsMode S = WindowsMode::Standard, E = WindowsMode::Enhanced;

INSTANTIATE_TEST_SUITE_P(
    Cases, Poll,
    ::testing::Values(PollCase{"StandardTransmitterEmptiesWhileNotesArrive", S, false, 0x3FD, 0x40,
                               0x40, 0, 5000, false, false, 6},
                      PollCase{"StandardInterruptsOffWhileNotesArrive", S, false, 0x3FD, 0x40, 0x40,
                               0, 5000, true, false, 6},
                      PollCase{"StandardStuckTransmitterRunsTheCountOut", S, false, 0x3FD, 0x40,
                               0x40, 0, 3000, false, true, 3},
                      PollCase{"StandardOverrunWithInterruptsOffEndsThePollAtTheError", S, false,
                               0x3FD, 0x40, 0x40, 0x1E, 5000, true, true, 6},
                      PollCase{"StandardTimerOutputUntilTerminalCount", S, false, 0x61, 0x20, 0x20,
                               0, 5000, false, false, 0},
                      PollCase{"EnhancedTrappedTransmitterEmptiesWhileNotesArrive", E, false, 0x3FD,
                               0x40, 0x40, 0, 5000, false, false, 6},
                      PollCase{"EnhancedTrappedInterruptsOffWhileNotesArrive", E, false, 0x3FD,
                               0x40, 0x40, 0, 5000, true, false, 6},
                      PollCase{"EnhancedTrappedStuckTransmitterRunsTheCountOut", E, false, 0x3FD,
                               0x40, 0x40, 0, 600, false, true, 3},
                      PollCase{"EnhancedRingZeroIdentificationUntilABytePends", E, true, 0x3FA,
                               0x01, 0x00, 0, 5000, true, false, 1},
                      PollCase{"EnhancedRingZeroIdentificationRunsTheCountOut", E, true, 0x3FA,
                               0x01, 0x00, 0, 400, true, false, 0}),
    [](const ::testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oxal::testing
