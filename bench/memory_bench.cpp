// Peak memory of the oxal command against the size of its input: `oxal record` of a raw byte
// stream (with and without a recording), and `oxal play` of a long MIDI file into nothing, into
// a file (--wire-out) and into the loopback plug with a recording. Each case runs the real
// binary once in a child process and reads the child's peak resident set (ru_maxrss); the
// counter peak_MiB is that figure, input_MiB the size of the file it was given,
// MiB_per_input_MiB their ratio, and floor_MiB the benchmark's own peak, which Linux hands a
// spawned child as the starting value of its ru_maxrss (figures at or below it say nothing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "boot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path Scratch() {
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("oxal-memory-bench-" + std::to_string(getpid()));
        fs::create_directories(d);
        oxal::PrepareWindowsDirectory(d / "windows");
        return d;
    }();
    return dir;
}

// The inputs are written as they are made, so that the benchmark's own peak (which a child
// inherits as the floor of its ru_maxrss) stays small.

// A keyboard player's stream with a sequencer's habits: notes with running status, program
// changes, clocks and Active Sensing, and now and then a SysEx of up to 200 bytes.
void WriteMixedStream(const fs::path& p, size_t size) {
    std::mt19937 random(1);
    std::ofstream file(p, std::ios::binary);
    std::vector<uint8_t> out;
    size_t written = 0;
    while (written < size) {
        out.clear();
        unsigned r = random() % 100;
        if (r < 60) {
            out = {static_cast<uint8_t>(0x90 | random() % 16), static_cast<uint8_t>(random() % 128),
                   static_cast<uint8_t>(random() % 128)};
        } else if (r < 75) {
            out = {static_cast<uint8_t>(random() % 128), static_cast<uint8_t>(random() % 128)};
        } else if (r < 85) {
            out = {0xF8};
        } else if (r < 90) {
            out = {0xFE};
        } else if (r < 95) {
            out = {static_cast<uint8_t>(0xC0 | random() % 16),
                   static_cast<uint8_t>(random() % 128)};
        } else {
            out.push_back(0xF0);
            for (unsigned n = 1 + random() % 200; n; --n)
                out.push_back(static_cast<uint8_t>(random() % 128));
            out.push_back(0xF7);
        }
        size_t n = std::min(out.size(), size - written);
        file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

// A format 0 file of `size` bytes (a multiple of 4 from 32 on): 500 ticks a quarter note at the
// default tempo, so a tick is a millisecond, and a note on or off every two ticks, each event
// four bytes (delta 2, status, key, velocity).
void WriteLongSong(const fs::path& p, size_t size) {
    size_t events = (size - 26) / 4;
    uint32_t track = static_cast<uint32_t>(events * 4 + 4);
    std::ofstream file(p, std::ios::binary);
    const uint8_t header[] = {'M',
                              'T',
                              'h',
                              'd',
                              0,
                              0,
                              0,
                              6,
                              0,
                              0,
                              0,
                              1,
                              0x01,
                              0xF4,
                              'M',
                              'T',
                              'r',
                              'k',
                              static_cast<uint8_t>(track >> 24),
                              static_cast<uint8_t>(track >> 16),
                              static_cast<uint8_t>(track >> 8),
                              static_cast<uint8_t>(track)};
    file.write(reinterpret_cast<const char*>(header), sizeof header);
    for (size_t i = 0; i < events; ++i) {
        const uint8_t e[] = {2, static_cast<uint8_t>(0x90 | i % 4),
                             static_cast<uint8_t>(36 + i % 48),
                             static_cast<uint8_t>(i % 2 ? 0 : 100)};
        file.write(reinterpret_cast<const char*>(e), sizeof e);
    }
    const uint8_t end[] = {0, 0xFF, 0x2F, 0};
    file.write(reinterpret_cast<const char*>(end), sizeof end);
}

// Runs the command with these arguments, output thrown away; answers the child's peak resident
// set in bytes, or -1.
long long PeakOfRun(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all = {OXAL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    long long peak = -1;
    if (posix_spawn(&pid, OXAL_BINARY, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) <= 1)
            peak = static_cast<long long>(usage.ru_maxrss) * 1024;
    }
    posix_spawn_file_actions_destroy(&actions);
    return peak;
}

enum class Case { Record, RecordOut, PlayNull, PlayWireOut, PlayRecord };

void BM_PeakMemory(benchmark::State& state, Case c, const char* mode) {
    size_t size = static_cast<size_t>(state.range(0)) << 10;
    fs::path dir = Scratch();
    std::string input = (dir / ("input-" + std::to_string(size))).string();
    bool record = c == Case::Record || c == Case::RecordOut;
    if (record)
        WriteMixedStream(input, size);
    else
        WriteLongSong(input, size);
    std::string out = (dir / "out").string();
    std::vector<std::string> args;
    switch (c) {
        case Case::Record:
            args = {"record", "--wire-in", input};
            break;
        case Case::RecordOut:
            args = {"record", "--wire-in", input, "--out", out + ".mid"};
            break;
        case Case::PlayNull:
            args = {"play", input, "--null"};
            break;
        case Case::PlayWireOut:
            args = {"play", input, "--wire-out", out + ".bin"};
            break;
        case Case::PlayRecord:
            args = {"play", input, "--record", out + ".mid"};
            break;
    }
    args.insert(args.end(), {"--mode", mode, "--quiet", "--windir", (dir / "windows").string()});
    long long peak = -1;
    for (auto _ : state) peak = PeakOfRun(args);
    if (peak < 0) {
        state.SkipWithError("the command failed");
        return;
    }
    double inputMiB = static_cast<double>(fs::file_size(input)) / (1 << 20);
    state.counters["input_MiB"] = inputMiB;
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["MiB_per_input_MiB"] = static_cast<double>(peak) / (1 << 20) / inputMiB;
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    state.counters["floor_MiB"] = static_cast<double>(self.ru_maxrss) / 1024;
    fs::remove(input);
}

// Input sizes in KiB: 1 MiB to just under 8 MiB, the largest file the command takes.
void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("KiB")->Unit(benchmark::kMillisecond)->Iterations(1);
    for (int kib : {1024, 2048, 4096, 8184}) b->Arg(kib);
}

BENCHMARK_CAPTURE(BM_PeakMemory, record_standard, Case::Record, "standard")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_PeakMemory, record_enhanced, Case::Record, "enhanced")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_PeakMemory, record_out_standard, Case::RecordOut, "standard")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_PeakMemory, play_null, Case::PlayNull, "standard")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_PeakMemory, play_wire_out, Case::PlayWireOut, "standard")->Apply(Sizes);
BENCHMARK_CAPTURE(BM_PeakMemory, play_record_enhanced, Case::PlayRecord, "enhanced")->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(Scratch());
    return 0;
}
