// How much faster than real time the simulator runs what the command runs, in both modes:
//   - dense full-duplex MIDI at 38400 baud: a note a millisecond sent from a timer callback while
//     the far end sends notes back to back into the input device;
//   - a 64 KB System Exclusive message sent at 300, 38400 and 115200 baud (`oxal play --null`);
//   - 1 MB of System Exclusive (bulk dumps of 4 KB) and 1 MB of notes received back to back
//     (`oxal record --wire-in`);
//   - ten minutes of real music played into the loopback plug (`oxal play`): the pieces of the
//     openttd-openmsx set, one after another, read with the command's own MIDI file reader;
//   - `oxal play` of a dense five-minute piece (a note a millisecond) into the loopback plug.
// The counter x_realtime is virtual seconds per wall-clock second, boot included. Every case runs
// once per repetition: `--benchmark_repetitions=7` gives the medians.
//
// OXAL_BENCH_SCALE=N divides the length of every case by N (for instruction counts under
// callgrind, where a full run takes too long).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "boot.h"
#include "session.h"
#include "smf.h"
#include "win16/dosfs.h"
#include "win16/profile.h"

namespace {

namespace fs = std::filesystem;
using oxal::pc::kMillisecond;
using oxal::pc::kSecond;

uint64_t Scale() {
    const char* s = std::getenv("OXAL_BENCH_SCALE");
    long n = s ? std::atol(s) : 1;
    return n > 0 ? static_cast<uint64_t>(n) : 1;
}

// A windows directory for every rate, made before anything is timed, so that no run needs a
// private copy of one (`--baud` makes one) and the host's file system stays out of the figures.
fs::path Windir(uint32_t baud) {
    static const fs::path root =
        fs::temp_directory_path() / ("oxal-sim-bench-" + std::to_string(getpid()));
    static bool cleanup = [] { return std::atexit([] { fs::remove_all(root); }) == 0; }();
    (void)cleanup;
    fs::path dir = root / std::to_string(baud);
    if (!fs::exists(dir)) {
        oxal::PrepareWindowsDirectory(dir);
        if (baud) {
            oxal::win16::DosFileSystem files(dir);
            oxal::win16::Profiles profiles(files);
            profiles.writeString("OXALMID.DRV", "BaudRate", std::to_string(baud).c_str(),
                                 "SYSTEM.INI");
        }
    }
    return dir;
}

oxal::WindowsMode ModeOf(const benchmark::State& state, int index) {
    return state.range(index) ? oxal::WindowsMode::Enhanced : oxal::WindowsMode::Standard;
}

// A note message every millisecond, cycling over four channels: 3000 bytes a second, 78 % of
// what 38400 baud carries.
std::vector<oxal::run::Item> DenseItems(uint64_t milliseconds) {
    std::vector<oxal::run::Item> items;
    for (uint64_t t = 0; t < milliseconds; ++t) {
        uint8_t note = static_cast<uint8_t>(48 + t % 24);
        items.push_back(
            {t * kMillisecond,
             false,
             {static_cast<uint8_t>(0x90 | (t % 4)), note, static_cast<uint8_t>(t % 2 ? 0 : 100)}});
    }
    return items;
}

std::vector<uint8_t> Notes(size_t bytes) {
    std::vector<uint8_t> out;
    for (size_t i = 0; out.size() + 3 <= bytes; ++i)
        out.insert(out.end(),
                   {static_cast<uint8_t>(0x90 | (i % 16)), static_cast<uint8_t>(i & 0x7F),
                    static_cast<uint8_t>(i % 2 ? 0 : 0x40)});
    return out;
}

// Bulk dumps for the non-commercial manufacturer id, `size` bytes each with F0 and F7.
std::vector<uint8_t> SysEx(size_t bytes, size_t size) {
    std::vector<uint8_t> out;
    while (out.size() + size <= bytes) {
        out.insert(out.end(), {0xF0, 0x7D});
        for (size_t i = 0; i + 3 < size; ++i) out.push_back(static_cast<uint8_t>((i * 7) & 0x7F));
        out.push_back(0xF7);
    }
    return out;
}

// What a run does once the session has started.
struct Workload {
    oxal::WindowsMode mode = oxal::WindowsMode::Standard;
    oxal::run::FarEnd farEnd = oxal::run::FarEnd::Loopback;
    uint32_t baud = 0;
    bool input = true;
    std::vector<oxal::run::Item> items;  // played, when not empty
    std::vector<uint8_t> incoming;       // sent by the far end while the items play
    bool feed = false;                   // `incoming` is fed as `oxal record` feeds, no items
};

void Run(benchmark::State& state, const Workload& w) {
    Windir(w.baud);
    double virtualSeconds = 0, wallSeconds = 0;
    oxal::run::Figures f;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        oxal::run::Settings settings;
        settings.mode = w.mode;
        settings.windir = Windir(w.baud);
        settings.farEnd = w.farEnd;
        settings.input = w.input;
        std::string error;
        bool bad = false;
        auto session = oxal::run::Session::Start(settings, error, bad);
        if (!session) {
            state.SkipWithError(error.c_str());
            break;
        }
        oxal::Incoming incoming{w.incoming, {}};
        if (w.feed) {
            session->feed(incoming);
        } else {
            // As `oxal play --wire-in` plays: the far end's bytes handed to the session with the
            // items.
            session->play(w.items, w.incoming.empty() ? nullptr : &incoming);
        }
        session->finish();
        f = session->figures();
        virtualSeconds += static_cast<double>(f.virtualTime) / 1e9;
        session.reset();
        wallSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["x_realtime"] = wallSeconds > 0 ? virtualSeconds / wallSeconds : 0;
    state.counters["virtual_s"] = virtualSeconds / static_cast<double>(state.iterations());
    state.counters["tx_bytes"] = static_cast<double>(f.wireTx);
    state.counters["rx_bytes"] = static_cast<double>(f.wireRx);
    state.counters["rx_lost"] = static_cast<double>(f.bytesLost);
}

void BM_FullDuplex38400(benchmark::State& state) {
    Workload w;
    w.mode = ModeOf(state, 0);
    w.farEnd = oxal::run::FarEnd::Null;
    uint64_t ms = 10000 / Scale();
    w.items = DenseItems(ms);
    // The far end sends note messages back to back for as long as the piece plays.
    w.incoming = Notes(ms * 384 / 100);
    Run(state, w);
}

void BM_SysEx64KSent(benchmark::State& state) {
    Workload w;
    w.baud = static_cast<uint32_t>(state.range(0));
    w.mode = ModeOf(state, 1);
    w.farEnd = oxal::run::FarEnd::Null;
    w.input = false;
    std::vector<uint8_t> bytes = SysEx(65536 / Scale(), 65536 / Scale());
    w.items.push_back({0, true, bytes});
    Run(state, w);
}

void BM_ReceiveSysEx1MB(benchmark::State& state) {
    Workload w;
    w.mode = ModeOf(state, 0);
    w.farEnd = oxal::run::FarEnd::Null;
    w.feed = true;
    w.incoming = SysEx((1u << 20) / Scale(), 4096);
    Run(state, w);
}

void BM_ReceiveNotes1MB(benchmark::State& state) {
    Workload w;
    w.mode = ModeOf(state, 0);
    w.farEnd = oxal::run::FarEnd::Null;
    w.feed = true;
    w.incoming = Notes((1u << 20) / Scale());
    Run(state, w);
}

// Ten minutes of the openttd-openmsx pieces in the order of their names, two seconds apart.
std::vector<oxal::run::Item> RealMusic(uint64_t length, std::string& error) {
    const fs::path dir = "/usr/share/games/openttd/baseset/openmsx";
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".mid") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<oxal::run::Item> items;
    uint64_t offset = 0;
    for (const fs::path& file : files) {
        if (offset >= length) break;
        oxal::smf::ReadResult r = oxal::smf::Load(file);
        if (!r.song) continue;
        for (oxal::run::Item item : oxal::run::ItemsOf(*r.song)) {
            item.time += offset;
            if (item.time >= length) break;
            items.push_back(std::move(item));
        }
        offset += r.song->duration() + 2 * kSecond;
    }
    if (items.empty()) error = "no MIDI files in " + dir.string() + " (install openttd-openmsx)";
    return items;
}

void BM_PlayRealMusic10Minutes(benchmark::State& state) {
    Workload w;
    w.mode = ModeOf(state, 0);
    std::string error;
    w.items = RealMusic(600 * kSecond / Scale(), error);
    if (w.items.empty()) {
        for (auto _ : state) state.SkipWithError(error.c_str());
        return;
    }
    Run(state, w);
}

void BM_PlayDenseFiveMinutes(benchmark::State& state) {
    Workload w;
    w.mode = ModeOf(state, 0);
    w.items = DenseItems(300000 / Scale());
    Run(state, w);
}

BENCHMARK(BM_FullDuplex38400)
    ->ArgName("enhanced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SysEx64KSent)
    ->ArgNames({"baud", "enhanced"})
    ->ArgsProduct({{300, 38400, 115200}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveSysEx1MB)
    ->ArgName("enhanced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveNotes1MB)
    ->ArgName("enhanced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayRealMusic10Minutes)
    ->ArgName("enhanced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlayDenseFiveMinutes)
    ->ArgName("enhanced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
