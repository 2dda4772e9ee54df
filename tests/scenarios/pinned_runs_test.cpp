// Runs of the command's session whose every observable detail is pinned as digests: the wire log
// (bytes and their times), the trace (TX, RX, the IRQ line, OUT2 and the interrupt flag), the
// messages the input client took with their times and stamps, the figures, and the bus: every
// access in order with its time and value, interleaved with the changes of the interrupt flag, and
// the counts of bus and trapped accesses. The simulator may get faster; none of this may change.
//
// When a behaviour changes on purpose, the failing case prints its new line for the table.
#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "boot.h"
#include "demo_piece.h"
#include "session.h"
#include "support/testing.h"
#include "win386/win386.h"

namespace oxal::testing {
namespace {

namespace fs = std::filesystem;
using pc::kMillisecond;
using pc::Nanoseconds;

// FNV-1a, 64 bits: the same value on every host.
struct Digest {
    uint64_t h = 0xCBF29CE484222325ull;
    void byte(uint8_t b) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    void word(uint64_t v) {
        for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    void bytes(const std::string& s) {
        for (char c : s) byte(static_cast<uint8_t>(c));
    }
};

struct Pins {
    uint64_t wire = 0;           // the wire log, and the wire-out file when there is one
    uint64_t trace = 0;          // the value change dump
    uint64_t notifications = 0;  // what the input client took, and the figures
    uint64_t bus = 0;            // every access and every change of the interrupt flag, in order
    uint64_t accesses = 0;       // bus accesses from power-on
    uint64_t trapped = 0;        // trapped accesses from power-on (enhanced mode)
    Nanoseconds end = 0;         // virtual time at the end
    bool operator==(const Pins&) const = default;
};

std::string Line(const std::string& name, const Pins& p) {
    char text[400];
    std::snprintf(text, sizeof text,
                  "{\"%s\", {0x%016" PRIx64 "ull, 0x%016" PRIx64 "ull, 0x%016" PRIx64
                  "ull, 0x%016" PRIx64 "ull, %" PRIu64 ", %" PRIu64 ", %" PRIu64 "}},",
                  name.c_str(), p.wire, p.trace, p.notifications, p.bus, p.accesses, p.trapped,
                  p.end);
    return text;
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<run::Item> Items(const std::vector<smf::Recorded>& piece) {
    smf::ReadResult song = smf::Parse(smf::WriteFormat0(piece));
    EXPECT_TRUE(song.song) << song.error;
    return song.song ? run::ItemsOf(*song.song) : std::vector<run::Item>{};
}

std::vector<uint8_t> SysExOf(size_t length, uint8_t seed) {
    std::vector<uint8_t> s{0xF0, 0x7D};
    for (size_t i = 0; i + 3 < length; ++i)
        s.push_back(static_cast<uint8_t>((i * 7 + seed) & 0x7F));
    s.push_back(0xF7);
    return s;
}

// One run: the session's settings, and what it does once started.
struct Case {
    std::string name;
    WindowsMode mode;
    run::FarEnd farEnd;
    int port;
    uint32_t baud;
    bool input;
    std::function<void(run::Session&)> act;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

Pins RunCase(const Case& c) {
    WindowsDirectory dir("");
    fs::remove(dir.path() / "SYSTEM.INI");
    fs::remove(dir.path() / "WIN.INI");
    EXPECT_FALSE(PrepareWindowsDirectory(dir.path()));
    run::Settings s;
    s.mode = c.mode;
    s.windir = dir.path();
    s.farEnd = c.farEnd;
    s.port = c.port;
    s.baud = c.baud;
    s.input = c.input;
    fs::path out = dir.path() / "out";
    fs::create_directories(out);
    s.wireLog = out / "wire.log";
    s.trace = out / "trace.vcd";
    if (c.farEnd == run::FarEnd::WireOut) s.wireOut = out / "wire.bin";

    Win386::auditSettledReads = true;
    Digest bus;
    std::string error;
    bool bad = false;
    auto session = run::Session::Start(s, error, bad);
    EXPECT_TRUE(session) << error;
    if (!session) return {};
    Machine& m = session->machine();
    m.pc().setBusObserver(
        [](void* d, const pc::BusAccess& a) {
            Digest& h = *static_cast<Digest*>(d);
            h.word(a.time);
            h.word(a.port);
            h.byte(a.value);
            h.byte(a.write ? 'W' : 'R');
        },
        &bus);
    auto previousFlag = m.onInterruptFlag;
    m.onInterruptFlag = [&bus, &m, previousFlag](bool on) {
        bus.word(m.now());
        bus.byte(on ? 'S' : 'C');
        if (previousFlag) previousFlag(on);
    };
    Digest notes;
    session->onMessage = [&notes](const run::Received& r) {
        notes.word(r.time);
        notes.word(r.stamp);
        notes.word(r.message);
        notes.word(r.bytes.size());
        for (uint8_t b : r.bytes) notes.byte(b);
    };
    c.act(*session);
    EXPECT_EQ(session->finish(), "");

    Pins p;
    Digest wire;
    wire.bytes(Slurp(s.wireLog));
    if (!s.wireOut.empty()) wire.bytes(Slurp(s.wireOut));
    p.wire = wire.h;
    Digest trace;
    trace.bytes(Slurp(s.trace));
    p.trace = trace.h;
    const run::Figures& f = session->figures();
    for (uint64_t v : {f.messagesOut,
                       f.bytesOut,
                       f.messagesIn,
                       f.bytesIn,
                       f.errorsIn,
                       f.wireTx,
                       f.wireRx,
                       f.bytesDelivered,
                       f.bytesDiscarded,
                       f.bytesLost,
                       f.lostUartOverrun,
                       f.lostRing,
                       f.lostNoBuffer,
                       f.lostOther,
                       f.spliced,
                       f.overruns,
                       f.latencySamples,
                       f.latencyMean,
                       f.latencyMedian,
                       f.latencyMax,
                       std::bit_cast<uint64_t>(f.txUtilisation),
                       std::bit_cast<uint64_t>(f.rxUtilisation),
                       f.playTime,
                       f.virtualTime,
                       uint64_t{f.identical}})
        notes.word(v);
    p.notifications = notes.h;
    m.pc().setBusObserver(nullptr, nullptr);
    p.bus = bus.h;
    p.accesses = m.pc().busAccesses();
    p.trapped = m.win386() ? m.win386()->trappedAccesses() : 0;
    if (m.win386()) {
        EXPECT_EQ(m.win386()->settledReadAuditFailures(), 0u);
    }
    Win386::auditSettledReads = false;
    p.end = m.now();
    m.onInterruptFlag = previousFlag;
    return p;
}

// --- The runs ---

void PlayDemo(run::Session& s) {
    s.play(Items(DemoPiece()));
}

// The README's song: notes, a program change, a clock and a SysEx sent in two packets.
void PlayReadmeSong(run::Session& s) {
    s.play({{0, false, {0x90, 0x3C, 0x64}},
            {100 * kMillisecond, false, {0xC0, 0x05}},
            {120 * kMillisecond, false, {0xF8}},
            {200 * kMillisecond, true, {0xF0, 0x43, 0x10, 0x4C}},
            {230 * kMillisecond, true, {0x00, 0x00, 0x7E, 0x00, 0xF7}},
            {300 * kMillisecond, false, {0x90, 0x3C, 0x00}},
            {400 * kMillisecond, false, {0xB0, 0x07, 0x64}},
            {539 * kMillisecond, false, {0xFC}}});
}

// The README's raw wire file for `oxal record`.
void RecordReadmeWire(run::Session& s) {
    s.feed(Incoming{{0x90, 0x3C, 0x64, 0x3C, 0x00, 0xF8, 0xF0, 0x43, 0x10, 0x4C, 0xF7, 0xF4}, {}});
}

// SysEx streams with the enhanced-mode hold-off in mind: a note inside the window after one,
// a real-time byte in the middle of another, a note well after the window.
void ReceiveAroundHoldOff(run::Session& s) {
    Machine& m = s.machine();
    pc::SerialLine& line = *m.pc().line(0);
    Nanoseconds t = m.now() + 5 * kMillisecond;
    line.send(SysExOf(300, 1), t);
    line.send({0x90, 0x40, 0x50}, t + 90 * kMillisecond);
    std::vector<uint8_t> second = SysExOf(500, 2);
    second.insert(second.begin() + 200, 0xF8);
    line.send(second, t + 200 * kMillisecond);
    line.send({0x80, 0x40, 0x00, 0xFE}, t + 400 * kMillisecond);
    s.feed(Incoming{});
}

// The transmitter never empties for the first 300 ms: every byte the driver polls for then is
// lost when its poll budget runs out; what follows goes out.
void PlayIntoStuckTransmitter(run::Session& s) {
    Machine& m = s.machine();
    pc::Uart* uart = m.pc().uart(0);
    uart->setTransmitterStuck(true);
    m.scheduler().at(m.now() + 300 * kMillisecond, [uart] { uart->setTransmitterStuck(false); });
    std::vector<run::Item> items;
    for (uint64_t i = 0; i < 8; ++i)
        items.push_back(
            {i * 40 * kMillisecond, false, {0x90, static_cast<uint8_t>(0x30 + i), 0x40}});
    items.push_back({100 * kMillisecond, true, SysExOf(40, 3)});
    items.push_back({350 * kMillisecond, true, SysExOf(40, 4)});
    s.play(items);
}

// A SysEx longer than one 64 KB tile of its huge buffer, sent into the loopback plug.
void PlayLongSysEx(run::Session& s) {
    s.play({{0, false, {0x90, 0x3C, 0x64}},
            {kMillisecond, true, SysExOf(70000, 5)},
            {2 * kMillisecond, false, {0x80, 0x3C, 0x00}}});
}

// A note a millisecond out, and notes back to back in, for a second.
void FullDuplex(run::Session& s) {
    std::vector<run::Item> items;
    for (uint64_t t = 0; t < 1000; ++t)
        items.push_back({t * kMillisecond,
                         false,
                         {static_cast<uint8_t>(0x90 | (t % 4)), static_cast<uint8_t>(48 + t % 24),
                          static_cast<uint8_t>(t % 2 ? 0 : 100)}});
    std::vector<uint8_t> incoming;
    for (size_t i = 0; incoming.size() < 3840; ++i)
        incoming.insert(incoming.end(), {0x91, static_cast<uint8_t>(i & 0x7F), 0x40});
    s.machine().pc().line(0)->send(incoming, s.machine().now());
    s.play(items);
}

using run::FarEnd;
constexpr WindowsMode E = WindowsMode::Enhanced, S = WindowsMode::Standard;

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"DemoInEnhancedMode", E, FarEnd::Loopback, 0, 0, true, PlayDemo},
        {"DemoInStandardMode", S, FarEnd::Loopback, 0, 0, true, PlayDemo},
        {"ReadmePlayWithRecordInEnhancedMode", E, FarEnd::Loopback, 0, 0, true, PlayReadmeSong},
        {"ReadmePlayWithRecordInStandardMode", S, FarEnd::Loopback, 0, 0, true, PlayReadmeSong},
        {"ReadmePlayOnCom2At31250ToWireOutInStandardMode", S, FarEnd::WireOut, 2, 38400, false,
         PlayReadmeSong},
        {"ReadmeRecordInEnhancedMode", E, FarEnd::Null, 0, 0, true, RecordReadmeWire},
        {"ReadmeRecordInStandardMode", S, FarEnd::Null, 0, 0, true, RecordReadmeWire},
        {"HoldOffInEnhancedMode", E, FarEnd::Null, 0, 0, true, ReceiveAroundHoldOff},
        {"HoldOffInStandardMode", S, FarEnd::Null, 0, 0, true, ReceiveAroundHoldOff},
        {"StuckTransmitterInEnhancedMode", E, FarEnd::Loopback, 0, 0, true,
         PlayIntoStuckTransmitter},
        {"StuckTransmitterInStandardMode", S, FarEnd::Loopback, 0, 0, true,
         PlayIntoStuckTransmitter},
        {"LongSysExAcross64KInEnhancedMode", E, FarEnd::Loopback, 0, 115200, true, PlayLongSysEx},
        {"LongSysExAcross64KInStandardMode", S, FarEnd::Loopback, 0, 115200, true, PlayLongSysEx},
        {"FullDuplexAt38400InEnhancedMode", E, FarEnd::Null, 0, 0, true, FullDuplex},
        {"FullDuplexAt38400InStandardMode", S, FarEnd::Null, 0, 0, true, FullDuplex},
    };
    return cases;
}

const std::vector<std::pair<std::string, Pins>>& Pinned() {
    static const std::vector<std::pair<std::string, Pins>> pinned = {
        {"DemoInEnhancedMode",
         {0xe814c789718bc7e5ull, 0x2c33038789421008ull, 0x90489d7b43ab943eull,
          0xf93d46699bb2fd07ull, 238141, 222847, 8416731182}},
        {"DemoInStandardMode",
         {0x7b82faabe9fa229eull, 0x5c8367860ec2361dull, 0x4bbc68115fd21059ull,
          0x8079b4231f7bf316ull, 1232813, 0, 8415614477}},
        {"ReadmePlayWithRecordInEnhancedMode",
         {0x3c1b352b0e30ba05ull, 0xdba7f62cb5c4258dull, 0x89e2451fe8bdf1bfull,
          0x1cf80b7e6aa7aef0ull, 3116, 1006, 741912737}},
        {"ReadmePlayWithRecordInStandardMode",
         {0x31ffa7e2d1efdb20ull, 0x9a2a4a3d74380d27ull, 0x3af98a27ba7e4b4cull,
          0x5fd3131a80d232c0ull, 2748, 0, 750022000}},
        {"ReadmePlayOnCom2At31250ToWireOutInStandardMode",
         {0x1acfb9b772a318acull, 0x6331c3795b6ea98eull, 0x262a962250c157f6ull,
          0x865d1d041b09d671ull, 2664, 0, 750014000}},
        {"ReadmeRecordInEnhancedMode",
         {0xa4645ed4016e6138ull, 0xd8cf1785b651246aull, 0x4310fa5bdc4b176dull,
          0x77d0e12c66328f50ull, 42074, 51, 213999919}},
        {"ReadmeRecordInStandardMode",
         {0xfd0eb42353fe1f54ull, 0x1540e86416a42e6aull, 0x5b37bc4c07ab82acull,
          0xeb15b4c30a36dc34ull, 67, 0, 210019000}},
        {"HoldOffInEnhancedMode",
         {0x0533e7c4b955ec74ull, 0x82cdf4741803ceb0ull, 0x8456a994ea36a261ull,
          0x29b03a8ed16a51f4ull, 289862, 1663, 612116417}},
        {"HoldOffInStandardMode",
         {0x1af6bc16dbebb899ull, 0x2ebd257ca12c4c2bull, 0xe8c313e2fa53461cull,
          0x76585fae23060dc6ull, 3251, 0, 610019000}},
        {"StuckTransmitterInEnhancedMode",
         {0x3597fd2c98738579ull, 0x31a2a025b052d102ull, 0xd4856d847d555c81ull,
          0x6c3dbfda1aa34f28ull, 29859, 28153, 571433433}},
        {"StuckTransmitterInStandardMode",
         {0x51cb98c296ec3bf2ull, 0xfe011758145fb526ull, 0x2fb2243a9ea937e3ull,
          0x6fcf0b6973103139ull, 56067, 0, 570874576}},
        {"LongSysExAcross64KInEnhancedMode",
         {0xcb56cf7b32744b1bull, 0x36d3f1afc85de965ull, 0x304617718e518648ull,
          0x14ada713deb658e4ull, 1082748, 1022057, 6403985667}},
        {"LongSysExAcross64KInStandardMode",
         {0x6000b15c13824a62ull, 0x645f77a599890d4dull, 0x80893430e12db725ull,
          0xacfcff8c6bd76adaull, 6076807, 0, 6287798962}},
        {"FullDuplexAt38400InEnhancedMode",
         {0xc31c2eed5fbd601aull, 0x2482a585f3bf6c01ull, 0x51693315fd481033ull,
          0xd5397bf537e3717bull, 67730, 61260, 1202890090}},
        {"FullDuplexAt38400InStandardMode",
         {0xc0078ceda12cb310ull, 0x9cf879e565e3c5f5ull, 0x4e1142ab11f5390eull,
          0x6551c6cb8c83cd67ull, 278882, 0, 1210285589}},
    };
    return pinned;
}

class PinnedRuns : public ::testing::TestWithParam<Case> {};

TEST_P(PinnedRuns, KeepTheirWireTraceNotificationsAndBusAccesses) {
    const Case& c = GetParam();
    Pins got = RunCase(c);
    const Pins* want = nullptr;
    for (const auto& [name, pins] : Pinned())
        if (name == c.name) want = &pins;
    ASSERT_NE(want, nullptr) << "no pins for this run yet:\n" << Line(c.name, got);
    EXPECT_EQ(got, *want) << "the run changed; if that is meant, its line is now:\n"
                          << Line(c.name, got);
}

INSTANTIATE_TEST_SUITE_P(Runs, PinnedRuns, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace oxal::testing
