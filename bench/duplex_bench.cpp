// How busy the transmitter stays when the output device sends dense short messages into the
// loopback plug while everything sent comes straight back into the input device: 2000 note
// messages due at once, played as `oxal play` plays a file (from a 1 ms timer callback), at
// 9600, 38400 and 115200 baud. Virtual figures, the same on every run:
//   - tx_utilisation: the share of the time from the first character to the last that the
//     line carried a character, as `oxal play` reports it;
//   - idle_in_message_max_us: the longest pause of the line between two bytes of one message;
//   - latency_*_us: from a message's last stop bit to the client's callback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

#include "boot.h"
#include "session.h"

namespace {

namespace fs = std::filesystem;
using oxal::pc::Nanoseconds;

void BM_DenseShortMessagesLoopedBack(benchmark::State& state) {
    auto mode = state.range(0) ? oxal::WindowsMode::Enhanced : oxal::WindowsMode::Standard;
    auto baud = static_cast<uint32_t>(state.range(1));
    fs::path windir = fs::temp_directory_path() / ("oxal-duplex-bench-" + std::to_string(getpid()));
    oxal::PrepareWindowsDirectory(windir);
    std::vector<oxal::run::Item> items;
    for (int i = 0; i < 2000; ++i)
        items.push_back({0, false, {0x90, static_cast<uint8_t>(10 + i % 100), 0x40}});
    oxal::run::Figures f;
    Nanoseconds idleMax = 0;
    for (auto _ : state) {
        oxal::run::Settings settings;
        settings.mode = mode;
        settings.windir = windir;
        settings.baud = baud;
        std::string error;
        bool bad = false;
        auto session = oxal::run::Session::Start(settings, error, bad);
        if (!session) {
            state.SkipWithError(error.c_str());
            break;
        }
        oxal::pc::SerialLine& line = *session->machine().pc().line(session->comPort() - 1);
        // Pauses between the bytes of one message: every message is three bytes.
        auto observer = line.onCharacter;
        uint64_t sent = 0;
        Nanoseconds lastEnd = 0;
        idleMax = 0;
        line.onCharacter = [&](const oxal::pc::WireByte& w, Nanoseconds start) {
            if (!w.toPc) {
                if (sent % 3 != 0) idleMax = std::max(idleMax, start - lastEnd);
                lastEnd = w.time;
                ++sent;
            }
            if (observer) observer(w, start);
        };
        session->play(items);
        session->finish();
        f = session->figures();
    }
    fs::remove_all(windir);
    state.counters["tx_utilisation"] = f.txUtilisation;
    state.counters["idle_in_message_max_us"] = static_cast<double>(idleMax) / 1000.0;
    state.counters["latency_median_us"] = static_cast<double>(f.latencyMedian) / 1000.0;
    state.counters["latency_max_us"] = static_cast<double>(f.latencyMax) / 1000.0;
    state.counters["bytes_lost"] = static_cast<double>(f.bytesLost);
    state.SetLabel(mode == oxal::WindowsMode::Enhanced ? "enhanced" : "standard");
}

BENCHMARK(BM_DenseShortMessagesLoopedBack)
    ->ArgsProduct({{1, 0}, {9600, 38400, 115200}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
