// The receive figures: each byte on the line delivered, discarded by the MIDI rules or lost,
// the losses by cause, and what matches nothing on the line, for small streams with the
// notifications a driver gave for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "analysis.h"

namespace oxal::run {
namespace {

using pc::kMicrosecond;

// A notification: a short message (real-time bytes too), an error, a SysEx piece, or the
// driver handing back its last buffer.
struct Note {
    enum Kind { Short, Error, Piece, NoBuffer } kind;
    std::vector<uint8_t> bytes;
};
Note S(std::vector<uint8_t> b) {
    return {Note::Short, std::move(b)};
}
Note E(uint8_t b) {
    return {Note::Error, {b}};
}
Note P(std::vector<uint8_t> b) {
    return {Note::Piece, std::move(b)};
}
const Note kNoBuffer{Note::NoBuffer, {}};

struct Case {
    std::string name;
    std::vector<uint8_t> wire;
    std::vector<Note> notes;  // all after the last byte on the line
    uint64_t overruns = 0;
    int64_t ringDrops = -1;
    bool ring = false;  // enhanced mode
    ReceiveCounts expected;
};

// A case shows as its name in test listings.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint8_t> Repeat(std::vector<uint8_t> unit, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

ReceiveCounts Counts(uint64_t delivered, uint64_t discarded, uint64_t lost = 0, uint64_t uart = 0,
                     uint64_t ring = 0, uint64_t noBuffer = 0, uint64_t broken = 0,
                     uint64_t spliced = 0) {
    ReceiveCounts c;
    c.delivered = delivered;
    c.discarded = discarded;
    c.lost = lost;
    c.lostUartOverrun = uart;
    c.lostRing = ring;
    c.lostNoBuffer = noBuffer;
    c.lostOther = broken;
    c.spliced = spliced;
    return c;
}

class Figures : public ::testing::TestWithParam<Case> {};

TEST_P(Figures, EveryByteIsDeliveredDiscardedOrLostAsTheRulesSay) {
    const Case& c = GetParam();
    ReceiveAnalysis a(c.ring);
    pc::Nanoseconds t = 0;
    for (uint8_t b : c.wire) a.wire(t += 260 * kMicrosecond, b);
    for (const Note& n : c.notes) {
        t += 10 * kMicrosecond;
        switch (n.kind) {
            case Note::Short:
                a.shortMessage(t, n.bytes);
                break;
            case Note::Error:
                a.error(t, n.bytes[0]);
                break;
            case Note::Piece:
                a.sysExPiece(t, n.bytes);
                break;
            case Note::NoBuffer:
                a.noBufferQueued();
                break;
        }
    }
    ReceiveCounts got = a.finish(c.overruns, c.ringDrops);
    EXPECT_EQ(got.wire, c.wire.size());
    EXPECT_EQ(got.delivered + got.discarded + got.lost, got.wire);
    EXPECT_EQ(got.delivered, c.expected.delivered);
    EXPECT_EQ(got.discarded, c.expected.discarded);
    EXPECT_EQ(got.lost, c.expected.lost);
    EXPECT_EQ(got.lostUartOverrun, c.expected.lostUartOverrun);
    EXPECT_EQ(got.lostRing, c.expected.lostRing);
    EXPECT_EQ(got.lostNoBuffer, c.expected.lostNoBuffer);
    EXPECT_EQ(got.lostOther, c.expected.lostOther);
    EXPECT_EQ(got.spliced, c.expected.spliced);
}

std::vector<uint8_t> LongSysEx(size_t data) {
    std::vector<uint8_t> s = {0xF0};
    for (size_t i = 0; i < data; ++i) s.push_back(static_cast<uint8_t>(i & 0x7F));
    s.push_back(0xF7);
    return s;
}

std::vector<uint8_t> Without(std::vector<uint8_t> v, size_t from, size_t count) {
    v.erase(v.begin() + static_cast<ptrdiff_t>(from),
            v.begin() + static_cast<ptrdiff_t>(from + count));
    return v;
}

const Case kCases[] = {
    // What the rules discard is not lost.
    {"TenActiveSensingAndANote",
     {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x90, 0x3C, 0x64},
     {S({0x90, 0x3C, 0x64})},
     0,
     -1,
     false,
     Counts(3, 10)},
    {"AnUndefinedStatusInsideANote",
     {0x90, 0x3C, 0xF4, 0x64},
     {E(0xF4), S({0x90, 0x3C, 0x64})},
     0,
     -1,
     false,
     Counts(3, 1)},
    {"RunningStatusAndAClockInside",
     {0x90, 0x3C, 0x64, 0x3C, 0xF8, 0x00},
     {S({0x90, 0x3C, 0x64}), S({0xF8}), S({0x90, 0x3C, 0x00})},
     0,
     -1,
     false,
     Counts(6, 0)},
    {"StrayDataAndAnEndOfExclusiveWithoutSysEx",
     {0x3C, 0xF7, 0x40, 0xC5, 0x07, 0xF6, 0x01},
     {S({0xC5, 0x07}), S({0xF6})},
     0,
     -1,
     false,
     Counts(3, 4)},
    {"AMessageCutShortAndAnUnfinishedOneAtTheEnd",
     {0x90, 0x3C, 0x80, 0x3C, 0x40, 0xB0, 0x07},
     {S({0x80, 0x3C, 0x40})},
     0,
     -1,
     false,
     Counts(3, 4)},
    {"SystemResetAndTheUndefinedRealTimeBytes",
     {0xFF, 0xF9, 0xFD, 0xFA},
     {E(0xF9), E(0xFD), S({0xFA})},
     0,
     -1,
     false,
     Counts(1, 3)},
    // A SysEx that a status ends gets an End of Exclusive the line did not carry.
    {"ASysExCutShortByANote",
     {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x64},
     {P({0xF0, 0x01, 0x02, 0xF7}), S({0x90, 0x3C, 0x64})},
     0,
     -1,
     false,
     Counts(6, 0)},
    {"ASysExInThreeBuffersWithAClockInside",
     {0xF0, 0x01, 0x02, 0x03, 0xF8, 0x04, 0x05, 0xF7},
     {P({0xF0, 0x01, 0x02}), S({0xF8}), P({0x03, 0x04, 0x05}), P({0xF7})},
     0,
     -1,
     false,
     Counts(8, 0)},
    {"ASysExTheEndOfTheRunCutShort",
     {0xF0, 0x01, 0x02},
     {P({0xF0, 0x01, 0x02})},
     0,
     -1,
     false,
     Counts(3, 0)},
    // Losses.
    {"ANoteOverrunInTheUart",
     {0x90, 0x3C, 0x64, 0x90, 0x3E, 0x40},
     {S({0x90, 0x3E, 0x40})},
     3,
     -1,
     false,
     Counts(3, 0, 3, 3)},
    {"AnOverrunThatBreaksRunningStatusSplicesAMessage",
     {0x90, 0x3C, 0x64, 0x3C, 0x00, 0x3E, 0x40},
     {S({0x90, 0x3C, 0x64}), S({0x90, 0x3C, 0x3E})},
     1,
     -1,
     false,
     Counts(3, 0, 4, 1, 0, 0, 3, 1)},
    {"ASysExWhoseEndTheUartOverran",
     {0xF0, 0x01, 0x02, 0x03, 0xF7},
     {},
     3,
     -1,
     false,
     Counts(0, 0, 5, 3, 0, 0, 2)},
    {"WhatIsNotAnOverrunInEnhancedModeIsLostInTheRing",
     LongSysEx(10),
     {P(Without(LongSysEx(10), 3, 4))},
     0,
     -1,
     true,
     Counts(8, 0, 4, 0, 4)},
    {"TheRingsOwnCountWhenItIsKnown",
     LongSysEx(10),
     {P(Without(LongSysEx(10), 3, 4))},
     0,
     3,
     true,
     Counts(8, 0, 4, 0, 3, 0, 1)},
    {"AWholeRingOfSysExArrivesAsF0F7",
     LongSysEx(10240),
     {P({0xF0, 0xF7})},
     0,
     -1,
     true,
     Counts(2, 0, 10240, 0, 10240)},
    {"SysExBytesWhileNoBufferIsQueued",
     {0xF0, 0x01, 0x02, 0x03, 0xF7, 0xF0, 0x04, 0xF7},
     {P({0xF0, 0x01}), kNoBuffer, P({0xF0, 0x04, 0xF7})},
     0,
     -1,
     false,
     Counts(5, 0, 3, 0, 0, 3)},
    {"ShortSysExAfterTheBuffersRanOut",
     Repeat({0xF0, 0xF7}, 4),
     {P({0xF0, 0xF7}), kNoBuffer},
     0,
     -1,
     true,
     Counts(2, 0, 6, 0, 0, 6)},
    {"ASysExWhoseFirstDataByteAFullRingOverwrote",
     [] {
         std::vector<uint8_t> s = LongSysEx(300);
         s.insert(s.end(), {0x90, 0x3C, 0x64});
         return s;
     }(),
     {P([] {
         std::vector<uint8_t> s = LongSysEx(300);
         s[1] = 0x64;
         s.pop_back();
         return s;
     }())},
     0,
     -1,
     true,
     Counts(300, 0, 5, 0, 5, 0, 0, 1)},
    // A full ring loses what comes until the VM reads again, which can be far more than the ring
    // holds: what comes after such a gap still matches.
    {"ALossOfMoreThanTwoRingsBeforeTheNextSysEx",
     [] {
         std::vector<uint8_t> s = LongSysEx(30000);
         s.insert(s.end(), {0xF0, 0x01, 0x02, 0xF7});
         return s;
     }(),
     {P([] {
          std::vector<uint8_t> s = LongSysEx(30000);
          s.resize(10241);
          return s;
      }()),
      P({0xF0, 0x01, 0x02, 0xF7})},
     0,
     19761,
     true,
     Counts(10245, 0, 19761, 0, 19761)},
    {"ALossOfMoreNotesThanTwoRingsHold",
     [] {
         std::vector<uint8_t> s = {0x90};
         for (int i = 0; i < 20000; ++i) s.insert(s.end(), {0x3C, 0x40});
         s.insert(s.end(), {0x80, 0x3C, 0x40});
         return s;
     }(),
     {S({0x90, 0x3C, 0x40}), S({0x80, 0x3C, 0x40})},
     0,
     39998,
     true,
     Counts(6, 0, 39998, 0, 39998)},
    {"ASysExPieceWithBytesFromElsewhere",
     {0xF0, 0x01, 0x02, 0xF7},
     {P({0xF0, 0x01, 0x55, 0x02, 0xF7})},
     0,
     -1,
     false,
     Counts(4, 0, 0, 0, 0, 0, 0, 1)},
};

INSTANTIATE_TEST_SUITE_P(Streams, Figures, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(LatencyStats, MedianMeanAndMaximumStayExactForFewDistinctValues) {
    LatencyStats s;
    for (pc::Nanoseconds v : {5, 1, 9, 3, 3}) s.add(v);
    EXPECT_EQ(s.count(), 5u);
    EXPECT_EQ(s.median(), 3);
    EXPECT_EQ(s.mean(), 4);
    EXPECT_EQ(s.max(), 9);
}

TEST(LatencyStats, ManyDistinctValuesKeepTheMedianWithinTheCoarserResolution) {
    LatencyStats s;
    for (pc::Nanoseconds v = 1; v <= 100000; ++v) s.add(v);
    EXPECT_EQ(s.max(), 100000);
    EXPECT_EQ(s.mean(), 50000);
    EXPECT_NEAR(static_cast<double>(s.median()), 50000, 8);
}

// Thousands of distinct values, repeated in runs of varying length and in no order, the last run
// still open: the upper median of every value added, as sorting them all gives it.
TEST(LatencyStats, MedianOfManyRepeatedValuesInNoOrderIsTheUpperMedian) {
    for (uint64_t seed : {1u, 7u, 12345u}) {
        LatencyStats s;
        std::vector<pc::Nanoseconds> all;
        uint64_t x = seed;
        for (int i = 0; i < 20000; ++i) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            auto value = static_cast<pc::Nanoseconds>((x >> 33) % 5000);
            for (uint64_t k = 0; k <= (x >> 20) % 4; ++k) {
                s.add(value);
                all.push_back(value);
            }
        }
        std::sort(all.begin(), all.end());
        EXPECT_EQ(s.median(), all[all.size() / 2]) << seed;
    }
}

// Values far apart, the last several times in a row: one coarsening leaves too many distinct
// values, so each repetition coarsens again, as values added one by one into a table do.
TEST(LatencyStats, RepeatedValuesCoarsenAsOftenAsOneByOne) {
    LatencyStats s;
    std::map<pc::Nanoseconds, uint64_t> table;
    pc::Nanoseconds resolution = 1;
    uint64_t count = 0;
    for (pc::Nanoseconds v = 0; v <= 32768; ++v) {
        for (int k = 0; k < (v == 32768 ? 5 : 1); ++k) {
            pc::Nanoseconds value = v * 4096 + 17;
            s.add(value);
            ++count;
            ++table[value / resolution * resolution];
            if (table.size() <= 32768) continue;
            resolution *= 2;
            std::map<pc::Nanoseconds, uint64_t> coarser;
            for (const auto& [t, n] : table) coarser[t / resolution * resolution] += n;
            table.swap(coarser);
        }
    }
    uint64_t seen = 0;
    pc::Nanoseconds median = 0;
    for (const auto& [t, n] : table) {
        seen += n;
        if (seen > count / 2) {
            median = t;
            break;
        }
    }
    EXPECT_EQ(resolution, 32);
    EXPECT_EQ(s.median(), median);
}

// Loopback: message for message in each order, a SysEx in pieces taken whole.
TEST(SentComparison, PiecesOnEitherSideCompareAsOneMessage) {
    SentComparison c;
    const std::vector<uint8_t> dump = {0xF0, 0x01, 0x02, 0x03, 0xF7};
    c.sent(std::vector<uint8_t>{0xF0, 0x01}, true);
    c.sent(std::vector<uint8_t>{0xF8}, false);
    c.sent(std::vector<uint8_t>{0x02, 0x03, 0xF7}, true);
    c.sent(std::vector<uint8_t>{0x90, 0x3C, 0x64}, false);
    c.received(std::vector<uint8_t>{0xF8}, false);
    c.received(std::vector<uint8_t>{0xF0, 0x01, 0x02}, true);
    EXPECT_FALSE(c.identical());  // still waiting
    c.received(std::vector<uint8_t>{0x03, 0xF7}, true);
    c.received(std::vector<uint8_t>{0x90, 0x3C, 0x64}, false);
    EXPECT_TRUE(c.identical());

    SentComparison refused;
    auto mark = refused.sent(std::vector<uint8_t>{0x90, 0x3C, 0x64}, false);
    refused.unsend(mark);
    EXPECT_TRUE(refused.identical());

    SentComparison differs;
    differs.sent(std::vector<uint8_t>{0x90, 0x3C, 0x64}, false);
    differs.received(std::vector<uint8_t>{0x90, 0x3C, 0x65}, false);
    differs.received(std::vector<uint8_t>{0x90, 0x3C, 0x64}, false);
    EXPECT_FALSE(differs.identical());
}

// What the comparison is told, in order: a message handed to the driver (short or long), one the
// driver refused (taken back), and a notification the input client received (a short message,
// an error's byte, or a SysEx piece).
struct Step {
    enum Kind { Sent, Refused, Received } kind;
    bool longData;
    std::vector<uint8_t> bytes;
};
Step Short(std::vector<uint8_t> b) {
    return {Step::Sent, false, std::move(b)};
}
Step Long(std::vector<uint8_t> b) {
    return {Step::Sent, true, std::move(b)};
}
Step RefusedLong(std::vector<uint8_t> b) {
    return {Step::Refused, true, std::move(b)};
}
Step Got(std::vector<uint8_t> b) {
    return {Step::Received, false, std::move(b)};
}
Step GotPiece(std::vector<uint8_t> b) {
    return {Step::Received, true, std::move(b)};
}

struct ComparisonCase {
    std::string name;
    std::vector<Step> steps;
    bool identical;
};

// What came back is compared with what the input device's rules make of what was sent: every
// case here either is what the rules make of it, or differs in a way the rules do not explain.
TEST(SentComparison, WhatCameBackIsComparedWithWhatTheRulesMakeOfWhatWasSent) {
    const std::vector<uint8_t> note = {0x90, 0x3C, 0x64}, off = {0x80, 0x3C, 0x40};
    const std::vector<ComparisonCase> cases = {
        // What the rules make of it.
        {"running status in an escape after a note",
         {Short(note), Long({0x3C, 0x00}), Got(note), Got({0x90, 0x3C, 0x00})},
         true},
        {"a refused message leaves the parser as it was",
         {Short(note), RefusedLong({0x80}), Long({0x3C, 0x00}), Got(note), Got({0x90, 0x3C, 0x00})},
         true},
        {"a refused message completes nothing",
         {Long({0x90, 0x3C}), RefusedLong({0x64}), Long({0x40}), Got({0x90, 0x3C, 0x40})},
         true},
        {"an undefined status inside a SysEx ends its piece, and its data go on",
         {Long({0xF0, 0x01, 0xF4, 0x02, 0xF7}), GotPiece({0xF0, 0x01, 0xF7}), Got({0xF4}),
          GotPiece({0x02, 0xF7})},
         true},
        {"a clock and an undefined F9 inside a note come first, Active Sensing not at all",
         {Long({0x90, 0xF8, 0x3C, 0xFE, 0xF9, 0x64}), Got({0xF8}), Got({0xF9}), Got(note)},
         true},
        {"a Tune Request takes no data byte", {Long({0xF6, 0x3C, 0x40}), Got({0xF6})}, true},
        {"a SysEx left open at the end comes back as far as it came",
         {Long({0xF0, 0x01, 0x02}), GotPiece({0xF0, 0x01, 0x02})},
         true},
        // A short message as the output device sends it: the first three bytes packed, zero
        // for those missing, the status sent again, as many data bytes as the status takes.
        {"a note handed without its velocity goes with a zero one",
         {Short({0x90, 0x3C}), Got({0x90, 0x3C, 0x00})},
         true},
        {"a program change handed with a third byte goes without it",
         {Short({0xC5, 0x07, 0x08}), Got({0xC5, 0x07})},
         true},
        {"data first continue the output's running status, which a SysEx leaves in force",
         {Short(note), Long({0xF0, 0x01, 0xF7}), Short({0x3C, 0x00}), Got(note),
          GotPiece({0xF0, 0x01, 0xF7}), Got({0x90, 0x3C, 0x00})},
         true},
        {"data first after a Tune Request send the Tune Request again",
         {Short({0xF6}), Short({0x3C}), Got({0xF6}), Got({0xF6})},
         true},
        // Differences.
        {"a data byte changed", {Short(note), Got({0x90, 0x3C, 0x65})}, false},
        {"a message lost", {Short(note), Short(off), Got(off)}, false},
        {"a message the driver did not send", {Short({0xF4}), Short(note), Got(note)}, false},
        {"data first with no running status, which the driver does not send",
         {Short({0x3C, 0x40})},
         false},
        {"a message sent and received twice", {Short(note), Got(note), Got(note)}, false},
        {"two messages in the wrong order", {Short(note), Short(off), Got(off), Got(note)}, false},
        {"a message spliced from two", {Short(note), Short(off), Got({0x90, 0x3C, 0x40})}, false},
        {"a SysEx byte lost",
         {Long({0xF0, 0x01, 0x02, 0x03, 0xF7}), GotPiece({0xF0, 0x01, 0x03, 0xF7})},
         false},
        {"a SysEx's second piece received as a new one",
         {Long({0xF0, 0x01, 0x02, 0x03, 0xF7}), GotPiece({0xF0, 0x01}),
          GotPiece({0xF0, 0x02, 0x03, 0xF7})},
         false},
        {"the End of Exclusive missing where a note ends a SysEx",
         {Long({0xF0, 0x01}), Short(note), GotPiece({0xF0, 0x01}), Got(note)},
         false},
        {"an End of Exclusive that the rules do not add",
         {Long({0xF0, 0x01, 0x02}), GotPiece({0xF0, 0x01, 0x02, 0xF7})},
         false},
        {"Active Sensing received", {Long({0xFE}), Got({0xFE})}, false},
        {"the running status not applied", {Short(note), Long({0x3C, 0x00}), Got(note)}, false},
    };
    for (const ComparisonCase& c : cases) {
        SCOPED_TRACE(c.name);
        SentComparison comparison;
        for (const Step& step : c.steps) {
            if (step.kind == Step::Received) {
                comparison.received(step.bytes, step.longData);
                continue;
            }
            // A short message of one to three bytes goes packed, as the sequencer hands it.
            size_t n = step.bytes.size();
            uint32_t packed = 0;
            for (size_t i = 0; i < n && i < 3; ++i) packed |= uint32_t{step.bytes[i]} << (8 * i);
            SentComparison::Sent mark = !step.longData && n - 1 < 3
                                            ? comparison.sentShort(packed, n)
                                            : comparison.sent(step.bytes, step.longData);
            if (step.kind == Step::Refused) comparison.unsend(mark);
        }
        EXPECT_EQ(comparison.identical(), c.identical);
    }
}

}  // namespace
}  // namespace oxal::run
