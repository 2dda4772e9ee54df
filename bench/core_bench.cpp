// The cost of the simulator's hot path: one port access from driver code, as TransmitByte polls.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "boot.h"
#include "pcio.h"

namespace {

void BM_PortRead(benchmark::State& state) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("oxal-core-bench-" + std::to_string(getpid()));
    fs::create_directories(dir / "SYSTEM");
    std::ofstream(dir / "SYSTEM.INI") << "[OXALMID.DRV]\r\nSerialPort=1\r\n";
    {
        oxal::Machine m(oxal::StandardMachineOptions(dir));
        for (auto _ : state) benchmark::DoNotOptimize(InPortByte(0x3FD));
        state.SetItemsProcessed(state.iterations());
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_PortRead);

}  // namespace

BENCHMARK_MAIN();
