// How well a real-time run keeps time: dense MIDI (a note message every millisecond over four
// channels, 3000 bytes a second, 78 % of what 38400 baud carries) played through the output
// device into a pseudo-terminal, a reader on its other side, and for every byte how late it
// reached the host against the end of its stop bit in virtual time: median, 99th percentile and
// maximum.
//
//   realtime_bench [SECONDS] [standard|enhanced]
//
// SECONDS (default 180, or OXAL_REALTIME_BENCH_SECONDS) is how long the piece plays, in real
// time; the mode defaults to enhanced, as oxal play's does.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "boot.h"
#include "far_end.h"
#include "session.h"

namespace {

namespace fs = std::filesystem;
using oxal::pc::kMillisecond;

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

double Ms(oxal::pc::Nanoseconds ns) {
    return static_cast<double>(ns) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 180;
    if (const char* env = std::getenv("OXAL_REALTIME_BENCH_SECONDS")) seconds = std::atof(env);
    if (argc > 1) seconds = std::atof(argv[1]);
    oxal::WindowsMode mode = argc > 2 && std::string(argv[2]) == "standard"
                                 ? oxal::WindowsMode::Standard
                                 : oxal::WindowsMode::Enhanced;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: realtime_bench [SECONDS] [standard|enhanced]\n");
        return 2;
    }

    fs::path windir = fs::temp_directory_path() / ("oxal-rt-bench-" + std::to_string(getpid()));
    if (auto e = oxal::PrepareWindowsDirectory(windir)) {
        std::fprintf(stderr, "realtime_bench: %s\n", e->c_str());
        return 1;
    }
    std::string error;
    auto pty = oxal::host::CreatePseudoTerminal(error);
    if (!pty) {
        std::fprintf(stderr, "realtime_bench: %s\n", error.c_str());
        return 1;
    }
    // The other side, as a program on it would read: everything, until oxal closes.
    std::atomic<uint64_t> got{0};
    std::thread reader([&] {
        int fd = ::open(pty->name().c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return;
        uint8_t b[4096];
        for (;;) {
            ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
        }
        ::close(fd);
    });
    pty->waitForPeer(nullptr);

    oxal::run::Settings settings;
    settings.mode = mode;
    settings.windir = windir;
    settings.farEnd = oxal::run::FarEnd::Real;
    settings.real = pty.get();
    settings.input = false;
    bool bad = false;
    auto session = oxal::run::Session::Start(settings, error, bad);
    if (!session) {
        std::fprintf(stderr, "realtime_bench: %s\n", error.c_str());
        return 1;
    }
    auto items = DenseItems(static_cast<uint64_t>(seconds * 1000));
    oxal::run::Ending ending = session->play(items);
    session->finish();
    oxal::run::Pacing p = session->pacing();
    oxal::run::Figures f = session->figures();
    std::string failure = session->farEndFailure();
    session.reset();
    pty->close();
    reader.join();
    fs::remove_all(windir);

    std::printf("%s mode, %.0f s of dense MIDI at 38400 baud into a pseudo-terminal\n",
                mode == oxal::WindowsMode::Enhanced ? "enhanced" : "standard", seconds);
    std::printf("bytes      %llu sent, %llu written to the host, %llu read on the other side\n",
                static_cast<unsigned long long>(f.wireTx), static_cast<unsigned long long>(p.bytes),
                static_cast<unsigned long long>(got.load()));
    std::printf("late       median %.3f ms, 99th percentile %.3f ms, max %.3f ms\n", Ms(p.median),
                Ms(p.p99), Ms(p.max));
    std::printf("stalls     %llu (%.3f ms given up)\n", static_cast<unsigned long long>(p.slips),
                Ms(p.slipped));
    if (ending != oxal::run::Ending::Done) {
        std::fprintf(stderr, "realtime_bench: the run did not finish: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}
