// How many LSR polls TransmitByte makes per byte under sustained output, at every standard rate,
// with the poll budget sized at enable and with the fixed 1000 of a fast line. Virtual counts:
// the same on every run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "boot.h"
#include "oxalmid.h"

namespace {

namespace fs = std::filesystem;

struct Result {
    double pollsPerByte;
    uint64_t sent;
    uint64_t dropped;
};

Result Measure(unsigned rate, bool fixedBudget, int bytes) {
    fs::path dir = fs::temp_directory_path() / ("oxal-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "SYSTEM");
    std::ofstream(dir / "SYSTEM.INI")
        << "[OXALMID.DRV]\r\nSerialPort=1\r\nBaudRate=" << rate << "\r\n";
    Result r{};
    {
        oxal::Machine m(oxal::StandardMachineOptions(dir));
        if (fixedBudget) driverState.transmitPollBudget = 1000;
        uint64_t before = m.pc().busAccesses();
        for (int i = 0; i < bytes; ++i) TransmitByte(static_cast<uint8_t>(i & 0x7F));
        uint64_t accesses = m.pc().busAccesses() - before;
        m.runFor(100 * oxal::pc::kMillisecond);
        r.sent = m.pc().line(0)->bytesFromPc();
        r.dropped = static_cast<uint64_t>(bytes) - r.sent;
        // Every access is an LSR read but the one THR write of each byte sent.
        r.pollsPerByte = static_cast<double>(accesses - r.sent) / bytes;
    }
    fs::remove_all(dir);
    return r;
}

void BM_TransmitPolls(benchmark::State& state) {
    unsigned rate = static_cast<unsigned>(state.range(0));
    bool fixed = state.range(1) != 0;
    Result r{};
    for (auto _ : state) r = Measure(rate, fixed, rate >= 9600 ? 2000 : 200);
    state.counters["lsr_polls_per_byte"] = r.pollsPerByte;
    state.counters["dropped"] = static_cast<double>(r.dropped);
    state.counters["sent"] = static_cast<double>(r.sent);
    state.SetLabel(fixed ? "budget 1000" : "budget sized at enable");
}

BENCHMARK(BM_TransmitPolls)
    ->ArgsProduct({{300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
