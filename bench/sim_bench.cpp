// How much faster than real time the simulator runs what the command runs: dense full-duplex
// MIDI at 38400 baud (the output device sending from a timer callback while the far end sends
// back to back into the input device), and `oxal play` of a five-minute piece into the loopback
// plug. The counter x_realtime is virtual seconds per wall-clock second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "boot.h"
#include "session.h"

namespace {

namespace fs = std::filesystem;
using oxal::pc::kMillisecond;

fs::path Windir() {
    fs::path dir = fs::temp_directory_path() / ("oxal-sim-bench-" + std::to_string(getpid()));
    oxal::PrepareWindowsDirectory(dir);
    return dir;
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

void Run(benchmark::State& state, oxal::WindowsMode mode, oxal::run::FarEnd farEnd,
         uint64_t milliseconds, bool scriptedInput) {
    fs::path windir = Windir();
    std::vector<oxal::run::Item> items = DenseItems(milliseconds);
    // The far end sends note messages back to back for as long as the piece plays.
    std::vector<uint8_t> incoming;
    for (size_t i = 0; incoming.size() < milliseconds * 384 / 100; ++i)
        incoming.insert(incoming.end(), {0x91, static_cast<uint8_t>(i & 0x7F), 0x40});
    double virtualSeconds = 0, wallSeconds = 0;
    uint64_t lost = 0, rx = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        oxal::run::Settings settings;
        settings.mode = mode;
        settings.windir = windir;
        settings.farEnd = farEnd;
        std::string error;
        bool bad = false;
        auto session = oxal::run::Session::Start(settings, error, bad);
        if (!session) {
            state.SkipWithError(error.c_str());
            break;
        }
        if (scriptedInput)
            session->machine().pc().line(0)->send(incoming, session->machine().now());
        session->play(items);
        session->finish();
        oxal::run::Figures f = session->figures();
        virtualSeconds += static_cast<double>(f.virtualTime) / 1e9;
        lost = f.bytesLost;
        rx = f.wireRx;
        session.reset();
        wallSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["x_realtime"] = wallSeconds > 0 ? virtualSeconds / wallSeconds : 0;
    state.counters["rx_bytes"] = static_cast<double>(rx);
    state.counters["rx_lost"] = static_cast<double>(lost);
    fs::remove_all(windir);
}

void BM_FullDuplex38400(benchmark::State& state) {
    Run(state, state.range(0) ? oxal::WindowsMode::Enhanced : oxal::WindowsMode::Standard,
        oxal::run::FarEnd::Null, 10000, true);
}
BENCHMARK(BM_FullDuplex38400)->ArgName("enhanced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PlayFiveMinutes(benchmark::State& state) {
    Run(state, state.range(0) ? oxal::WindowsMode::Enhanced : oxal::WindowsMode::Standard,
        oxal::run::FarEnd::Loopback, 300000, false);
}
BENCHMARK(BM_PlayFiveMinutes)
    ->ArgName("enhanced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
