#include "report.h"

#include <cstdio>

#include "options.h"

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
        case run::FarEnd::Real:
            return "real";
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

const char* EndingName(run::Ending ending) {
    switch (ending) {
        case run::Ending::Done:
            return "done";
        case run::Ending::Stopped:
            return "stopped";
        case run::Ending::Gone:
            return "gone";
    }
    return "";
}

void PrintRealTime(run::Ending ending, const run::Pacing& p, const run::Figures& f, bool input,
                   const run::Session::Silenced& silenced) {
    if (input)
        std::printf("received   %llu messages, %llu bytes, %llu errors (%llu bytes on the line)\n",
                    static_cast<unsigned long long>(f.messagesIn),
                    static_cast<unsigned long long>(f.bytesIn),
                    static_cast<unsigned long long>(f.errorsIn),
                    static_cast<unsigned long long>(f.wireRx));
    if (p.bytes)
        std::printf(
            "pacing     %llu bytes written %s after their stop bits at the median, 99 %% within "
            "%s, at most %s\n",
            static_cast<unsigned long long>(p.bytes), Microseconds(p.median).c_str(),
            Microseconds(p.p99).c_str(), Microseconds(p.max).c_str());
    if (p.slips)
        std::printf("stalled    %llu times, %s behind the host's clock in all\n",
                    static_cast<unsigned long long>(p.slips), Seconds(p.slipped).c_str());
    if (ending == run::Ending::Stopped && silenced.channels)
        std::printf(
            "stopped    by a signal: Note Off sent for %zu note%s still sounding, %zu pedal%s "
            "let go, All Notes Off on %zu channel%s\n",
            silenced.notes, silenced.notes == 1 ? "" : "s", silenced.pedals,
            silenced.pedals == 1 ? "" : "s", silenced.channels, silenced.channels == 1 ? "" : "s");
    else if (ending == run::Ending::Stopped)
        std::printf("stopped    by a signal\n");
}

std::string JsonRealTime(const std::string& name, const std::string& format, run::Ending ending,
                         const run::Pacing& p, const run::Figures& f, bool input) {
    std::string out = ",\"far_end\":" + Json(name) + ",\"format\":" + Json(format) +
                      ",\"ending\":\"" + EndingName(ending) + "\"";
    char b[512];
    int n = std::snprintf(b, sizeof b,
                          ",\"pacing_us\":{\"bytes\":%llu,\"median\":%.3f,\"p99\":%.3f,"
                          "\"max\":%.3f,\"stalls\":%llu}",
                          static_cast<unsigned long long>(p.bytes),
                          static_cast<double>(p.median) / 1000.0,
                          static_cast<double>(p.p99) / 1000.0, static_cast<double>(p.max) / 1000.0,
                          static_cast<unsigned long long>(p.slips));
    out.append(b, static_cast<size_t>(n));
    if (input) {
        n = std::snprintf(b, sizeof b,
                          ",\"messages_in\":%llu,\"bytes_in\":%llu,\"errors_in\":%llu,"
                          "\"wire_rx\":%llu",
                          static_cast<unsigned long long>(f.messagesIn),
                          static_cast<unsigned long long>(f.bytesIn),
                          static_cast<unsigned long long>(f.errorsIn),
                          static_cast<unsigned long long>(f.wireRx));
        out.append(b, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace oxal::cli
