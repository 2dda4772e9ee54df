// Sustained MIDI output at every standard rate, in virtual time (the same on every run):
//   - a 64 KB System Exclusive buffer through midiOutLongMsg: its time on the wire, from the
//     call to the end of its last stop bit, in character times of the line;
//   - back-to-back short messages from task time: the idle time on the wire between one
//     message's last byte and the next one's first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "boot.h"
#include "oxalmid.h"
#include "win16/midiout.h"

namespace {

namespace fs = std::filesystem;
using oxal::pc::Nanoseconds;

const std::vector<int64_t> kRates = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// A booted machine on a windows directory of its own at the given rate.
struct Bench {
    explicit Bench(unsigned rate)
        : dir(fs::temp_directory_path() / ("oxal-output-bench-" + std::to_string(getpid()))) {
        fs::create_directories(dir / "SYSTEM");
        std::ofstream(dir / "SYSTEM.INI")
            << "[OXALMID.DRV]\r\nSerialPort=1\r\nBaudRate=" << rate << "\r\n";
        std::ofstream(dir / "WIN.INI");
        machine = std::make_unique<oxal::Machine>(oxal::StandardMachineOptions(dir));
        midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL);
    }
    ~Bench() {
        machine.reset();
        fs::remove_all(dir);
    }
    Nanoseconds character() { return machine->pc().uart(0)->characterTime(); }
    std::vector<oxal::pc::WireByte> wire() { return machine->pc().line(0)->log(); }

    fs::path dir;
    std::unique_ptr<oxal::Machine> machine;
    HMIDIOUT out = 0;
};

void BM_SysEx64K(benchmark::State& state) {
    unsigned rate = static_cast<unsigned>(state.range(0));
    constexpr uint32_t kLength = 65536;
    double characters = 0, excess = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        Bench b(rate);
        HGLOBAL data = GlobalAlloc(GHND, kLength);
        FARPTR p = GlobalLock(data);
        uint8_t* bytes = static_cast<uint8_t*>(MapFarPointer(p, kLength));
        for (uint32_t i = 0; i < kLength; ++i) bytes[i] = static_cast<uint8_t>(i & 0x7F);
        bytes[0] = 0xF0;
        bytes[kLength - 1] = 0xF7;
        HGLOBAL hb = GlobalAlloc(GHND, sizeof(MIDIHDR));
        FARPTR h = GlobalLock(hb);
        MIDIHDR* hdr = FarRecord<MIDIHDR>(h);
        hdr->lpData = p;
        hdr->dwBufferLength = kLength;
        midiOutPrepareHeader(b.out, h, sizeof(MIDIHDR));
        Nanoseconds start = b.machine->now();
        midiOutLongMsg(b.out, h, sizeof(MIDIHDR));
        b.machine->runFor(4 * b.character());
        auto wire = b.wire();
        sent = wire.size();
        Nanoseconds end = wire.empty() ? start : wire.back().time;
        characters = static_cast<double>(end - start) / static_cast<double>(b.character());
        excess = static_cast<double>(end - start) - static_cast<double>(kLength * b.character());
    }
    state.counters["character_times"] = characters;
    state.counters["error_pct"] = (characters / kLength - 1.0) * 100.0;
    state.counters["excess_ns"] = excess;  // beyond 65536 character times
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["dropped"] = static_cast<double>(kLength - sent);
}

void BM_ShortMessageGap(benchmark::State& state) {
    unsigned rate = static_cast<unsigned>(state.range(0));
    constexpr int kMessages = 200;
    double meanGap = 0, maxGap = 0;
    for (auto _ : state) {
        Bench b(rate);
        for (int i = 0; i < kMessages; ++i)
            midiOutShortMsg(b.out, static_cast<DWORD>(0x400090 | ((i & 0x7F) << 8)));
        b.machine->runFor(4 * b.character());
        auto wire = b.wire();
        if (wire.size() != 3u * kMessages) {
            state.SkipWithError("bytes were dropped");
            return;
        }
        // Between the end of a message's last stop bit and the end of the next message's
        // first, one character time passes on a line that never rests.
        Nanoseconds total = 0, worst = 0;
        for (int i = 1; i < kMessages; ++i) {
            Nanoseconds gap = wire[3 * i].time - wire[3 * i - 1].time - b.character();
            total += gap;
            worst = std::max(worst, gap);
        }
        meanGap = static_cast<double>(total) / (kMessages - 1);
        maxGap = static_cast<double>(worst);
    }
    state.counters["gap_mean_ns"] = meanGap;
    state.counters["gap_max_ns"] = maxGap;
}

BENCHMARK(BM_SysEx64K)->ArgsProduct({kRates})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortMessageGap)->ArgsProduct({kRates})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
