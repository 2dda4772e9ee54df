#include "report.h"

#include <cstdio>

namespace oxal::cli {

std::string Microseconds(pc::Nanoseconds ns) {
    char b[32];
    if (ns >= 10 * pc::kMillisecond)
        std::snprintf(b, sizeof b, "%.1f ms", static_cast<double>(ns) / 1e6);
    else
        std::snprintf(b, sizeof b, "%.1f us", static_cast<double>(ns) / 1000.0);
    return b;
}

std::string Seconds(pc::Nanoseconds ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", static_cast<double>(ns) / 1e9);
    return b;
}

std::string Percent(double share) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f %%", share * 100.0);
    return b;
}

const char* ModeName(WindowsMode mode) {
    return mode == WindowsMode::Enhanced ? "enhanced" : "standard";
}

const char* FarEndName(run::FarEnd end) {
    switch (end) {
        case run::FarEnd::Loopback:
            return "loopback";
        case run::FarEnd::WireOut:
            return "wire-out";
        case run::FarEnd::Null:
            return "null";
    }
    return "";
}

void PrintFigures(const run::Figures& f, bool loopback) {
    std::printf("sent       %llu messages, %llu bytes\n",
                static_cast<unsigned long long>(f.messagesOut),
                static_cast<unsigned long long>(f.bytesOut));
    if (loopback) {
        std::printf("received   %llu messages, %llu bytes; %llu of %llu bytes on the line lost\n",
                    static_cast<unsigned long long>(f.messagesIn),
                    static_cast<unsigned long long>(f.bytesIn),
                    static_cast<unsigned long long>(f.bytesLost),
                    static_cast<unsigned long long>(f.wireRx));
        if (f.latencySamples)
            std::printf(
                "latency    median %s, mean %s, max %s (last stop bit to the client's "
                "callback)\n",
                Microseconds(f.latencyMedian).c_str(), Microseconds(f.latencyMean).c_str(),
                Microseconds(f.latencyMax).c_str());
    }
    std::printf("wire       %llu bytes out, %s busy", static_cast<unsigned long long>(f.wireTx),
                Percent(f.txUtilisation).c_str());
    if (loopback)
        std::printf("; %llu bytes in, %s busy", static_cast<unsigned long long>(f.wireRx),
                    Percent(f.rxUtilisation).c_str());
    std::printf("\n");
    if (loopback) std::printf("identical  %s\n", f.identical ? "yes" : "no");
}

std::string JsonFigures(const run::Figures& f, bool loopback) {
    char b[768];
    int n = std::snprintf(
        b, sizeof b,
        "\"messages_out\":%llu,\"bytes_out\":%llu,\"wire_tx\":%llu,\"tx_utilisation\":%.4f,"
        "\"play_seconds\":%.6f,\"virtual_seconds\":%.6f",
        static_cast<unsigned long long>(f.messagesOut), static_cast<unsigned long long>(f.bytesOut),
        static_cast<unsigned long long>(f.wireTx), f.txUtilisation,
        static_cast<double>(f.playTime) / 1e9, static_cast<double>(f.virtualTime) / 1e9);
    std::string out(b, static_cast<size_t>(n));
    if (loopback) {
        n = std::snprintf(
            b, sizeof b,
            ",\"messages_in\":%llu,\"bytes_in\":%llu,\"errors_in\":%llu,\"wire_rx\":%llu,"
            "\"rx_utilisation\":%.4f,\"bytes_lost\":%llu,\"overruns\":%llu,"
            "\"latency_us\":{\"median\":%.3f,\"mean\":%.3f,\"max\":%.3f,\"samples\":%llu},"
            "\"identical\":%s",
            static_cast<unsigned long long>(f.messagesIn),
            static_cast<unsigned long long>(f.bytesIn), static_cast<unsigned long long>(f.errorsIn),
            static_cast<unsigned long long>(f.wireRx), f.rxUtilisation,
            static_cast<unsigned long long>(f.bytesLost),
            static_cast<unsigned long long>(f.overruns),
            static_cast<double>(f.latencyMedian) / 1000.0,
            static_cast<double>(f.latencyMean) / 1000.0, static_cast<double>(f.latencyMax) / 1000.0,
            static_cast<unsigned long long>(f.latencySamples), f.identical ? "true" : "false");
        out.append(b, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace oxal::cli
