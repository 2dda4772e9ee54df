// What oxal play and oxal record report and save of what arrives on the line: the figures
// (delivered, discarded by the MIDI rules, lost and why), the recorder's buffers, --print's
// order, a far end that sends (--wire-in, raw or a wire log), and recordings that an independent
// reader opens.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "command_runner.h"
#include "smf.h"

namespace oxal::testing {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Repeat(const std::vector<uint8_t>& unit, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// A SysEx of `data` bytes counting up from 0.
std::vector<uint8_t> SysEx(size_t data) {
    std::vector<uint8_t> s = {0xF0};
    for (size_t i = 0; i < data; ++i) s.push_back(static_cast<uint8_t>(i & 0x7F));
    s.push_back(0xF7);
    return s;
}

// 64 SysEx of 128 bytes, as a bulk dump of a synthesizer's patches.
std::vector<uint8_t> BulkDump() {
    std::vector<uint8_t> out;
    for (int m = 0; m < 64; ++m) {
        out.insert(out.end(), {0xF0, 0x7D, static_cast<uint8_t>(m)});
        for (int i = 0; i < 124; ++i) out.push_back(static_cast<uint8_t>((m + i) & 0x7F));
        out.push_back(0xF7);
    }
    return out;
}

struct FigureCase {
    std::string name;
    std::vector<uint8_t> wire;
    uint64_t messages, errors, delivered, discarded;
};

// Each stream through record in both modes: the figures in the JSON report, nothing lost.
void ExpectFigures(const std::vector<FigureCase>& cases) {
    CommandScratch s;
    for (const char* mode : {"standard", "enhanced"}) {
        for (const FigureCase& c : cases) {
            SCOPED_TRACE(std::string(mode) + ": " + c.name);
            std::string in = WriteBytes(s.dir / "in.bin", c.wire);
            RunResult r = RunOxal(
                {"record", "--wire-in", in, "--mode", mode, "--json", "--windir", s.win()}, s.dir);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(JsonMember(r.out, "wire_rx"), std::to_string(c.wire.size()));
            EXPECT_EQ(JsonMember(r.out, "messages_in"), std::to_string(c.messages));
            EXPECT_EQ(JsonMember(r.out, "errors_in"), std::to_string(c.errors));
            EXPECT_EQ(JsonMember(r.out, "bytes_delivered"), std::to_string(c.delivered));
            EXPECT_EQ(JsonMember(r.out, "bytes_discarded"), std::to_string(c.discarded));
            EXPECT_EQ(JsonMember(r.out, "bytes_lost"), "0");
            EXPECT_EQ(JsonMember(r.out, "spliced"), "0");
            EXPECT_EQ(JsonMember(r.out, "identical"), "true");
        }
    }
}

// The same figures in both modes: nothing is lost, and what the rules discard is not counted
// as lost.
TEST(OxalReceive, RecordCountsWhatTheMidiRulesDiscardApartFromWhatWasLost) {
    std::vector<uint8_t> tenSensing(10, 0xFE);
    tenSensing.insert(tenSensing.end(), {0x90, 0x3C, 0x64});
    const std::vector<FigureCase> cases = {
        {"ten Active Sensing and a note", tenSensing, 1, 0, 3, 10},
        {"an undefined status inside a note", {0x90, 0x3C, 0xF4, 0x64}, 1, 1, 3, 1},
        {"stray data, End of Exclusive without SysEx, a message cut short",
         {0x3C, 0xF7, 0x40, 0x90, 0x3C, 0x80, 0x3C, 0x40},
         1,
         0,
         3,
         5},
        {"a SysEx a note cuts short", {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64}, 2, 0, 6, 0},
        {"System Reset, clock, unfinished note", {0xFF, 0xF8, 0x90, 0x3C}, 1, 0, 1, 3},
    };
    ExpectFigures(cases);
    // The text says the same.
    CommandScratch s;
    std::string in = WriteBytes(s.dir / "in.bin", tenSensing);
    RunResult r = RunOxal({"record", "--wire-in", in, "--windir", s.win()}, s.dir);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "received   1 messages, 3 bytes, 0 errors; of 13 bytes on the line 0 lost, 10 "
              "discarded by the MIDI rules");
}

// Nothing is dropped for want of a buffer, for what a full ring holds: a bulk dump, short SysEx
// in a row, and a full ring of the shortest.
TEST(OxalReceive, TheRecorderHasABufferForEverySysExAFullRingHolds) {
    ExpectFigures({
        {"40 shortest SysEx", Repeat({0xF0, 0xF7}, 40), 40, 0, 80, 0},
        {"a bulk dump of 64 SysEx of 128 bytes", BulkDump(), 64, 0, 64 * 128, 0},
        {"a full ring of the shortest SysEx", Repeat({0xF0, 0xF7}, 5120), 5120, 0, 10240, 0},
    });
}

// A loss says where it happened: the UART that the driver could not read while it sent a SysEx
// with interrupts disabled (standard mode), the ring that a SysEx longer than the ring filled
// (enhanced mode).
TEST(OxalReceive, LossesAreLaidToTheUartOrTheRing) {
    CommandScratch s;
    std::vector<smf::Recorded> piece = {{0, {0x90, 0x3C, 0x64}},
                                        {10, {0xF0, 0x01, 0x02, 0x03, 0xF7}, true},
                                        {20, {0x80, 0x3C, 0x40}}};
    std::string song = WriteBytes(s.dir / "sysex.mid", smf::WriteFormat0(piece));
    RunResult r =
        RunOxal({"play", song, "--mode", "standard", "--json", "--windir", s.win()}, s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(JsonMember(r.out, "wire_rx"), "11");
    EXPECT_EQ(JsonMember(r.out, "overruns"), "2");
    EXPECT_EQ(JsonMember(r.out, "bytes_lost"), "5");
    EXPECT_EQ(JsonMember(r.out, "lost_uart_overrun"), "2");
    EXPECT_EQ(JsonMember(r.out, "lost_other"), "3");
    EXPECT_EQ(JsonMember(r.out, "lost_ring"), "0");
    EXPECT_EQ(JsonMember(r.out, "identical"), "false");

    // How much of it the ring keeps is the ring's affair; what it lost is laid to it.
    std::string in = WriteBytes(s.dir / "long.bin", SysEx(10241));
    r = RunOxal({"record", "--wire-in", in, "--mode", "enhanced", "--json", "--windir", s.win()},
                s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(JsonMember(r.out, "wire_rx"), "10243");
    EXPECT_NE(JsonMember(r.out, "bytes_lost"), "0");
    EXPECT_EQ(JsonMember(r.out, "lost_ring"), JsonMember(r.out, "bytes_lost"));
    EXPECT_EQ(std::stoull(JsonMember(r.out, "bytes_delivered")) +
                  std::stoull(JsonMember(r.out, "bytes_lost")),
              10243u);
}

// Loopback: "identical" and --check compare what came back with what the input device's rules
// make of what was sent. Running status in an escape, an escape of two messages or of part of
// one, the End of Exclusive the parser adds where a note ends a SysEx, escapes of what the
// rules drop: each comes back as the rules say, and passes. A run that loses bytes fails.
TEST(OxalReceive, CheckComparesWithWhatTheInputRulesMakeOfWhatWasSent) {
    const std::vector<uint8_t> note = {0x90, 0x3C, 0x64};
    struct CheckCase {
        std::string name;
        const char* mode;
        std::vector<smf::Recorded> events;
        bool identical;
    };
    const std::vector<CheckCase> cases = {
        {"running status in an escape after a note",
         "enhanced",
         {{0, note}, {10, {0x3C, 0x00}, true}},
         true},
        {"an escape of two messages",
         "enhanced",
         {{0, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x40}, true}},
         true},
        {"a note split over two escapes",
         "enhanced",
         {{0, {0x90, 0x3C}, true}, {10, {0x64}, true}},
         true},
        {"a SysEx without F7 that a note ends",
         "enhanced",
         {{0, {0xF0, 0x01, 0x02}, true}, {10, note}},
         true},
        {"escapes of Active Sensing and System Reset",
         "enhanced",
         {{0, {0xFE}, true}, {10, {0xFF}, true}, {20, note}},
         true},
        {"a clock and Active Sensing inside a note, a message cut short, one left unfinished",
         "enhanced",
         {{0, {0x90, 0xF8, 0x3C, 0xFE, 0x64}, true},
          {10, {0x80, 0x3C}, true},
          {20, {0xC5, 0x07}},
          {30, {0x90, 0x3C}, true}},
         true},
        {"an undefined status inside a SysEx",
         "enhanced",
         {{0, {0xF0, 0x01, 0xF4, 0x02, 0xF7}, true}},
         true},
        {"standard mode: the UART overruns while the driver sends an escape",
         "standard",
         {{0, note}, {10, {0x3C, 0x00, 0x3C, 0x40}, true}},
         false},
    };
    CommandScratch s;
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string song = WriteBytes(s.dir / "check.mid", smf::WriteFormat0(c.events));
        RunResult r = RunOxal(
            {"play", song, "--check", "--mode", c.mode, "--json", "--windir", s.win()}, s.dir);
        EXPECT_EQ(r.status, c.identical ? 0 : 1) << r.err;
        EXPECT_EQ(JsonMember(r.out, "identical"), c.identical ? "true" : "false");
        if (c.identical) {
            EXPECT_EQ(JsonMember(r.out, "bytes_lost"), "0");
        }
    }
}

// A SysEx in several buffers is printed whole when its last piece came, after a clock that
// arrived in the middle of it; a recording holds it where its first piece came, so that played
// again it takes the time it took to come (in enhanced mode OXALVXD holds every piece back until
// the SysEx has ended, and they come together).
TEST(OxalReceive, PrintShowsASysExInSeveralBuffersWhenItsLastPieceCame) {
    CommandScratch s;
    std::vector<uint8_t> wire = SysEx(600);
    wire.insert(wire.begin() + 301, 0xF8);
    wire.insert(wire.end(), {0x90, 0x3C, 0x64});
    std::string in = WriteBytes(s.dir / "in.bin", wire);
    struct Expected {
        const char* mode;
        std::string clock, sysEx;
        uint64_t recorded;  // ms
    };
    for (const Expected& e : {Expected{"standard", "      78", "     157", 66},
                              Expected{"enhanced", "     200", "     203", 199}}) {
        SCOPED_TRACE(e.mode);
        RunResult r = RunOxal({"record", "--wire-in", in, "--mode", e.mode, "--print", "--out",
                               s / "rec.mid", "--windir", s.win()},
                              s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string start = r.out.substr(0, r.out.find("received"));
        EXPECT_EQ(start, e.clock + " ms  DATA  F8\n" + e.sysEx +
                             " ms  LONG  F0 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 "
                             "12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E ... (602 bytes)\n" +
                             e.sysEx + " ms  DATA  90 3C 64\n");
        smf::ReadResult rec = smf::Load(s.dir / "rec.mid");
        ASSERT_TRUE(rec.song) << rec.error;
        ASSERT_EQ(rec.song->events.size(), 2u);
        EXPECT_EQ(rec.song->events[0].length, 602u);
        EXPECT_EQ(rec.song->events[0].time, e.recorded * 1000000);
        EXPECT_EQ(rec.song->events[1].time, std::stoull(e.sysEx) * 1000000);
        ExpectMidoReadsTheSame(s.dir / "rec.mid", s.dir);
    }
}

// The undefined F9 and FD are real-time bytes: inside a SysEx of several buffers the driver
// reports them as errors and the SysEx goes on, and it comes out as the one message it is.
TEST(OxalReceive, AnUndefinedRealTimeByteInsideASysExLeavesItOneMessage) {
    CommandScratch s;
    for (uint8_t undefined : {0xF9, 0xFD}) {
        std::vector<uint8_t> wire = {0xF0};
        wire.insert(wire.end(), 300, 0x01);
        wire.push_back(undefined);
        wire.insert(wire.end(), 300, 0x02);
        wire.insert(wire.end(), {0xF7, 0x90, 0x3C, 0x40});
        std::string in = WriteBytes(s.dir / "in.bin", wire);
        for (const char* mode : {"standard", "enhanced"}) {
            SCOPED_TRACE(std::string(mode) + ", " + std::to_string(undefined));
            RunResult r = RunOxal({"record", in, "--mode", mode, "--print", "--out", s / "rec.mid",
                                   "--windir", s.win()},
                                  s.dir);
            ASSERT_EQ(r.status, 0) << r.err;
            std::istringstream lines(r.out);
            std::vector<std::string> printed;
            for (std::string l; std::getline(lines, l) && l.find(" ms  ") != std::string::npos;)
                printed.push_back(l.substr(l.find(" ms  ") + 5));
            char error[16];
            std::snprintf(error, sizeof error, "ERROR %02X", undefined);
            ASSERT_EQ(printed.size(), 3u) << r.out;
            EXPECT_EQ(printed[0], error);
            EXPECT_EQ(printed[1].substr(0, 9) + printed[1].substr(printed[1].find("...")),
                      "LONG  F0 ... (602 bytes)");
            EXPECT_EQ(printed[2], "DATA  90 3C 40");
            EXPECT_NE(r.out.find("received   2 messages, 605 bytes, 1 errors"), std::string::npos)
                << r.out;
            smf::ReadResult rec = smf::Load(s.dir / "rec.mid");
            ASSERT_TRUE(rec.song) << rec.error;
            ASSERT_EQ(rec.song->events.size(), 2u);
            EXPECT_EQ(rec.song->events[0].length, 602u);
        }
    }
}

// --wire-in takes what a wire log holds: its RX lines at their times from the log's start,
// its TX lines left out. A log that a run wrote replays that run's input as it came.
TEST(OxalReceive, AWireLogIsReplayedAtItsTimes) {
    CommandScratch s;
    std::string log = s / "in.log";
    WriteBytes(log, [] {
        std::string t =
            "# time_us dir byte (time: end of the stop bit; TX: from the PC; RX: to the PC)\n"
            "260.417 RX 90\n"
            "300.000 TX 55\n"
            "520.834 RX 3C\n"
            "781.251 RX 64\n"
            "100000.000 RX 3C\r\n"
            "# a comment\n"
            "\n"
            "100260.417 RX 00\n"
            "250000.000 RX c5\n"
            "250260.417 RX 07\n";
        return std::vector<uint8_t>(t.begin(), t.end());
    }());
    for (const char* mode : {"standard", "enhanced"}) {
        SCOPED_TRACE(mode);
        RunResult r = RunOxal({"record", "--wire-in", log, "--mode", mode, "--print", "--wire-log",
                               s / "again.log", "--windir", s.win()},
                              s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find("received")),
                  "       0 ms  DATA  90 3C 64\n"
                  "     100 ms  DATA  90 3C 00\n"
                  "     250 ms  DATA  C5 07\n");
        RunResult again = RunOxal({"record", "--wire-in", s / "again.log", "--mode", mode,
                                   "--print", "--windir", s.win()},
                                  s.dir);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, r.out);
    }
}

// A running clock (a clock every 20 ms, as at 120 beats a minute) after a SysEx that a new
// status ends, with no F7, or that never ends: in enhanced mode the System Exclusive hold-off
// ends with the message, or a window after its last byte, so that each message arrives within
// one window (40 ms) of its time, not all together when the clock stops.
TEST(OxalReceive, ARunningClockAfterASysExWithNoF7IsNotHeldOff) {
    CommandScratch s;
    const std::string header =
        "# time_us dir byte (time: end of the stop bit; TX: from the PC; RX: to the PC)\n"
        "1000.000 RX F0\n1260.417 RX 01\n1520.834 RX 02\n";
    const std::string note = "1781.251 RX 90\n2041.668 RX 3C\n2302.085 RX 64\n";
    const std::string noteAfter = "1200000.000 RX 90\n1200260.417 RX 3C\n1200520.834 RX 64\n";
    std::string clock;
    for (int i = 1; i <= 50; ++i) clock += std::to_string(2302 + 20000 * i) + ".085 RX F8\n";
    struct Printed {
        std::string text;
        unsigned latestMs;
    };
    std::vector<Printed> clocks;
    for (unsigned i = 1; i <= 50; ++i) clocks.push_back({"DATA  F8", 2 + 20 * i + 41});
    struct Case {
        const char* what;
        std::string log;
        std::vector<Printed> printed;
    };
    std::vector<Case> cases = {
        {"ended by a status",
         header + note + clock,
         {{"LONG  F0 01 02 F7", 42}, {"DATA  90 3C 64", 42}}},
        {"never ended until a note after the clock", header + clock + noteAfter, clocks},
    };
    cases[0].printed.insert(cases[0].printed.end(), clocks.begin(), clocks.end());
    cases[1].printed.insert(cases[1].printed.end(),
                            {{"LONG  F0 01 02 F7", 1241}, {"DATA  90 3C 64", 1241}});
    for (const Case& c : cases) {
        std::string log =
            WriteBytes(s.dir / "in.log", std::vector<uint8_t>(c.log.begin(), c.log.end()));
        for (const char* mode : {"standard", "enhanced"}) {
            SCOPED_TRACE(std::string(mode) + ", " + c.what);
            RunResult r =
                RunOxal({"record", log, "--mode", mode, "--print", "--windir", s.win()}, s.dir);
            ASSERT_EQ(r.status, 0) << r.err;
            std::istringstream lines(r.out.substr(0, r.out.find("received")));
            std::string line;
            for (const Printed& p : c.printed) {
                ASSERT_TRUE(std::getline(lines, line)) << p.text;
                EXPECT_EQ(line.substr(line.find(" ms") + 5), p.text);
                EXPECT_LE(std::stoul(line), p.latestMs) << line;
            }
            EXPECT_FALSE(std::getline(lines, line)) << line;
        }
    }
}

// A far end that sends while a file plays: what it sends is received and compared with what it
// sent, in both forms of --wire-in, with the output going to a file or nowhere.
TEST(OxalReceive, PlayReceivesWhatTheFarEndSendsWhileTheFilePlays) {
    CommandScratch s;
    std::vector<smf::Recorded> piece = {
        {0, {0x90, 0x3C, 0x64}}, {0, {0x90, 0x40, 0x64}}, {300, {0x80, 0x3C, 0x40}}};
    std::string song = WriteBytes(s.dir / "song.mid", smf::WriteFormat0(piece));
    std::string raw = WriteBytes(s.dir / "keys.bin", {0x91, 0x24, 0x50, 0x24, 0x00});
    for (const char* mode : {"standard", "enhanced"}) {
        SCOPED_TRACE(mode);
        RunResult r =
            RunOxal({"play", song, "--wire-in", raw, "--wire-out", s / "out.bin", "--record",
                     s / "rec.mid", "--mode", mode, "--json", "--windir", s.win()},
                    s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"wire\":\"wire-in, wire-out\","), std::string::npos) << r.out;
        EXPECT_EQ(JsonMember(r.out, "wire_tx"), "9");
        EXPECT_EQ(JsonMember(r.out, "wire_rx"), "5");
        EXPECT_EQ(JsonMember(r.out, "messages_in"), "2");
        EXPECT_EQ(JsonMember(r.out, "bytes_lost"), "0");
        EXPECT_EQ(JsonMember(r.out, "identical"), "true");
        EXPECT_EQ(FileText(s.dir / "out.bin").size(), 9u);
        smf::ReadResult rec = smf::Load(s.dir / "rec.mid");
        ASSERT_TRUE(rec.song) << rec.error;
        ASSERT_EQ(rec.song->events.size(), 2u);
        auto d = rec.song->data(rec.song->events[1]);
        EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()),
                  (std::vector<uint8_t>{0x91, 0x24, 0x00}));
        ExpectMidoReadsTheSame(s.dir / "rec.mid", s.dir);
    }
    // --record needs something received.
    RunResult r =
        RunOxal({"play", song, "--null", "--record", s / "rec2.mid", "--windir", s.win()}, s.dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "oxal: --record excludes --null\n");
    EXPECT_FALSE(fs::exists(s.dir / "rec2.mid"));
}

// A note that arrives while the application sends is delivered as soon as it can be, without
// waiting for another byte to come, whether the output is short messages or a long one; in
// standard mode the driver sends a long message with interrupts disabled and the UART, which
// holds one byte, overruns.
TEST(OxalReceive, ANoteThatArrivesWhileTheApplicationSendsIsDeliveredAtOnce) {
    CommandScratch s;
    std::vector<smf::Recorded> shortOnes = {{0, {0x90, 0x3C, 0x64}},
                                            {0, {0x90, 0x40, 0x64}},
                                            {0, {0x90, 0x43, 0x64}},
                                            {0, {0x90, 0x48, 0x64}}};
    std::vector<smf::Recorded> longOne = {{0, SysEx(198), true}};
    // The note's stop bits end while the first of these is still on the line.
    std::string log = WriteBytes(s.dir / "note.log", [] {
        std::string t =
            "# time_us dir byte (time: end of the stop bit; TX: from the PC; RX: to the PC)\n"
            "2000.000 RX 90\n2260.417 RX 3C\n2520.834 RX 64\n";
        return std::vector<uint8_t>(t.begin(), t.end());
    }());
    // In enhanced mode the long message holds the note back while it is sent with interrupts
    // disabled (the rest of 200 bytes, some 50 ms), and not longer.
    struct Case {
        const char* mode;
        const std::vector<smf::Recorded>* piece;
        const char *messages, *lost, *overrun;
        double latencyBelowUs;
    };
    for (const Case& c : {Case{"standard", &shortOnes, "1", "0", "0", 2000},
                          Case{"enhanced", &shortOnes, "1", "0", "0", 2000},
                          Case{"standard", &longOne, "0", "3", "2", 0},
                          Case{"enhanced", &longOne, "1", "0", "0", 53000}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.piece == &longOne ? ", long" : ", short"));
        std::string song = WriteBytes(s.dir / "song.mid", smf::WriteFormat0(*c.piece));
        RunResult r = RunOxal(
            {"play", song, "--wire-in", log, "--mode", c.mode, "--json", "--windir", s.win()},
            s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(JsonMember(r.out, "messages_in"), c.messages);
        EXPECT_EQ(JsonMember(r.out, "bytes_lost"), c.lost);
        EXPECT_EQ(JsonMember(r.out, "lost_uart_overrun"), c.overrun);
        // The latency of an ordinary interrupt, not of the next byte that happens to come.
        if (c.latencyBelowUs > 0) {
            EXPECT_LT(std::stod(JsonMember(r.out, "max")), c.latencyBelowUs) << r.out;
        }
    }
}

// Recordings leave real-time bytes out unless asked; kept, they are F7 escape events.
TEST(OxalReceive, RecordingsKeepRealTimeBytesOnlyWhenAsked) {
    CommandScratch s;
    std::string in = WriteBytes(s.dir / "in.bin", {0xFA, 0xF8, 0x90, 0x3C, 0x64, 0xFB, 0xFC, 0xFE});
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "left out");
        std::vector<std::string> args = {"record",      "--wire-in", in,     "--out",
                                         s / "rec.mid", "--windir",  s.win()};
        if (keep) args.push_back("--keep-real-time");
        RunResult r = RunOxal(args, s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        smf::ReadResult rec = smf::Load(s.dir / "rec.mid");
        ASSERT_TRUE(rec.song) << rec.error;
        std::vector<std::vector<uint8_t>> got;
        std::vector<smf::Kind> kinds;
        for (const auto& e : rec.song->events) {
            auto d = rec.song->data(e);
            got.push_back({d.begin(), d.end()});
            kinds.push_back(e.kind);
        }
        if (keep) {
            EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{
                               {0xFA}, {0xF8}, {0x90, 0x3C, 0x64}, {0xFB}, {0xFC}}));
            EXPECT_EQ(kinds[0], smf::Kind::Escape);
        } else {
            EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{0x90, 0x3C, 0x64}}));
            ExpectMidoReadsTheSame(s.dir / "rec.mid", s.dir);
        }
    }
}

// Every kind of default recording opens in mido with the same messages at the same times: a
// loopback play in both modes, and a recording of notes, controllers, pitch bend, a SysEx in
// several buffers, one a status cut short and one the end of the run cut short.
TEST(OxalReceive, DefaultRecordingsOpenInAnIndependentReader) {
    CommandScratch s;
    if (MidoPython(s.dir).empty()) GTEST_SKIP() << "no python3 with mido (Debian's python3-mido)";
    std::vector<uint8_t> wire = {0x90, 0x3C, 0x64, 0xF8, 0xB0, 0x07, 0x70, 0xE0, 0x00,
                                 0x48, 0xC5, 0x07, 0xD0, 0x30, 0xA0, 0x3C, 0x10, 0xF4};
    std::vector<uint8_t> dump = SysEx(700);
    wire.insert(wire.end(), dump.begin(), dump.end());
    wire.insert(wire.end(), {0xF0, 0x41, 0x10, 0x80, 0x3C, 0x40, 0xFE, 0xF0, 0x43, 0x12});
    std::string in = WriteBytes(s.dir / "in.bin", wire);
    std::vector<smf::Recorded> piece = {{0, {0x90, 0x3C, 0x64}},
                                        {5, {0xF8}},
                                        {10, SysEx(40), true},
                                        {20, {0xB1, 0x0A, 0x40}},
                                        {400, {0x80, 0x3C, 0x40}}};
    std::string song = WriteBytes(s.dir / "song.mid", smf::WriteFormat0(piece));
    for (const char* mode : {"standard", "enhanced"}) {
        SCOPED_TRACE(mode);
        RunResult r = RunOxal({"record", "--wire-in", in, "--mode", mode, "--out", s / "rec.mid",
                               "--windir", s.win()},
                              s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        smf::ReadResult rec = smf::Load(s.dir / "rec.mid");
        ASSERT_TRUE(rec.song) << rec.error;
        EXPECT_EQ(rec.song->events.size(), 10u);
        ExpectMidoReadsTheSame(s.dir / "rec.mid", s.dir);
        r = RunOxal({"play", song, "--mode", mode, "--record", s / "back.mid", "--windir", s.win()},
                    s.dir);
        ASSERT_EQ(r.status, 0) << r.err;
        ExpectMidoReadsTheSame(s.dir / "back.mid", s.dir);
    }
}

// A SysEx longer than OXALVXD's ring breaks where the ring filled. When that is right after one
// of the recorder's buffers filled (a clock inside it keeps the ring's 10241 bytes to 40 whole
// buffers of SysEx), the break comes as an empty buffer: the message is still one that a loss
// broke, printed as such and left out of the recording with its pieces.
TEST(OxalReceive, ASysExALossBreaksRightAfterABufferFilledIsNotRecordedAsWhole) {
    CommandScratch s;
    std::vector<uint8_t> bytes = {0xF0};
    bytes.insert(bytes.end(), 100, 0x01);
    bytes.push_back(0xF8);
    bytes.insert(bytes.end(), 19897, 0x02);
    std::string log =
        "# time_us dir byte (time: end of the stop bit; TX: from the PC; RX: to the PC)\n";
    char line[32];
    double t = 100;
    for (uint8_t b : bytes) {
        std::snprintf(line, sizeof line, "%.3f RX %02X\n", t, b);
        log += line;
        t += 86.806;  // a character at 115200 baud
    }
    // After a pause the message goes on and ends, and a note follows.
    t += 200000;
    for (uint8_t b : {0x03, 0x03, 0xF7, 0x90, 0x3C, 0x40}) {
        std::snprintf(line, sizeof line, "%.3f RX %02X\n", t, b);
        log += line;
        t += 86.806;
    }
    std::string in = WriteBytes(s.dir / "in.log", std::vector<uint8_t>(log.begin(), log.end()));
    RunResult r = RunOxal({"record", in, "--mode", "enhanced", "--baud", "115200", "--print",
                           "--out", s / "rec.mid", "--windir", s.win()},
                          s.dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> kinds;
    for (std::string l; std::getline(lines, l) && l.find(" ms  ") != std::string::npos;)
        kinds.push_back(l.substr(l.find(" ms  ") + 5, 24));
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "DATA  F8",
                         "LONGERROR F0 01 01 01 01",
                         "DATA  90 3C 40",
                     }));
    EXPECT_NE(r.out.find("... (10240 bytes)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("received   2 messages, 4 bytes, 1 errors"), std::string::npos) << r.out;
    smf::ReadResult rec = smf::Load(s.dir / "rec.mid");
    ASSERT_TRUE(rec.song) << rec.error;
    ASSERT_EQ(rec.song->events.size(), 1u);
    auto note = rec.song->data(rec.song->events[0]);
    EXPECT_EQ(std::vector<uint8_t>(note.begin(), note.end()),
              (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
}

// What --wire-in cannot take: one line naming the file and the line, status 2, nothing run.
TEST(OxalReceive, AWireLogWithALineItCannotReadIsRefused) {
    CommandScratch s;
    const std::string header =
        "# time_us dir byte (time: end of the stop bit; TX: from the PC; RX: to the PC)\n";
    struct Case {
        std::string text, error;
    };
    const std::vector<Case> cases = {
        {header + "260.417 RX 90\n26x.000 RX 3C\n",
         "line 3: not a wire log line (microseconds, RX or TX, a byte in hex)"},
        {header + "260.417 RX 9\n",
         "line 2: not a wire log line (microseconds, RX or TX, a byte in hex)"},
        {header + "260.417 TX 90\n", "a wire log with no RX lines: no bytes to send"},
        {header + "500.000 RX 90\n400.000 RX 3C\n", "line 3: the time goes back"},
        // Longer than a MIDI file may play, counted from the start: the driver's millisecond
        // stamps wrap after 49.7 days, and a recording made of such a log put its messages wrong.
        {header + "# start_us 1000.000 (playing starts)\n86400001000.000 RX 90\n"
                  "86400001000.001 RX 3C\n",
         "line 4: more than 24 hours after the start"},
        {header + "0.000 RX 90\n5000000000000.000 RX 3C\n",
         "line 3: more than 24 hours after the start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::string log =
            WriteBytes(s.dir / "bad.log", std::vector<uint8_t>(c.text.begin(), c.text.end()));
        for (const char* command : {"record", "play"}) {
            std::vector<std::string> args =
                std::string(command) == "record"
                    ? std::vector<std::string>{"record", "--wire-in", log, "--out", s / "rec.mid"}
                    : std::vector<std::string>{
                          "play",
                          (fs::path(__FILE__).parent_path() / "smf_corpus/"
                                                              "format1_tempo.mid")
                              .string(),
                          "--wire-in",
                          log,
                          "--record",
                          s / "rec.mid"};
            args.insert(args.end(), {"--windir", s.win()});
            RunResult r = RunOxal(args, s.dir);
            EXPECT_EQ(r.status, 2) << command;
            EXPECT_EQ(r.err, "oxal: " + log + ": " + c.error + "\n") << command;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(s.dir / "rec.mid"));
        }
    }
}

// A recording that cannot be written (a full disk) is a failure, and the report does not say
// it was written.
TEST(OxalReceive, ARecordingThatCannotBeWrittenIsNotReportedAsWritten) {
    CommandScratch s;
    std::string in = WriteBytes(s.dir / "in.bin", {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x40});
    RunResult r = RunOxal({"record", in, "--out", "/dev/full", "--windir", s.win()}, s.dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "oxal: --out /dev/full: cannot write: No space left on device\n");
    EXPECT_NE(r.out.find("received   2 messages"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wrote"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace oxal::testing

namespace oxal::testing {
namespace {

// A far end's character on a line of fewer than 8 data bits carries only those bits, as the
// UART's own characters do: a note's status byte on a line of 7 loses its top bit, and the
// input device has nothing but stray data to discard; record says why.
TEST(OxalReceive, ALineOfFewerDataBitsCarriesOnlyThoseBits) {
    struct Case {
        int dataBits;
        std::string rx;  // the wire log's RX bytes
        std::string messages, discarded;
    };
    for (const Case& c : {Case{8, "90 3C 64", "1", "0"}, Case{7, "10 3C 64", "0", "3"},
                          Case{6, "10 3C 24", "0", "3"}, Case{5, "10 1C 04", "0", "3"}}) {
        SCOPED_TRACE(c.dataBits);
        WindowsDirectory w("[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=1\nDataBits=" +
                           std::to_string(c.dataBits) + "\n");
        const fs::path dir = w.path() / "SYSTEM";
        std::string in = WriteBytes(dir / "in.bin", {0x90, 0x3C, 0x64});
        RunResult r = RunOxal({"record", in, "--json", "--wire-log", (dir / "wire.log").string(),
                               "--windir", w.path().string()},
                              dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(JsonMember(r.out, "messages_in"), c.messages);
        EXPECT_EQ(JsonMember(r.out, "bytes_discarded"), c.discarded);
        std::istringstream log(w.read("SYSTEM/wire.log"));
        std::string rx;
        for (std::string line; std::getline(log, line);)
            if (size_t at = line.find(" RX "); at != std::string::npos) {
                if (!rx.empty()) rx += ' ';
                rx.append(line, at + 4);
            }
        EXPECT_EQ(rx, c.rx);
        // Said, since nothing can come through whole.
        const std::string n = std::to_string(c.dataBits);
        EXPECT_EQ(r.err, c.dataBits == 8 ? ""
                                         : "oxal: the driver programmed the UART for " + n +
                                               " data bits (DataBits=" + n +
                                               " in [OXALMID.DRV]), and MIDI needs 8: every byte "
                                               "on the line loses its top bits\n");
    }
}

}  // namespace
}  // namespace oxal::testing
