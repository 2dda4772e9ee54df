/*
 * Turns the figures of a run into labelled lines on standard output or into JSON members, and
 * keeps received messages for a MIDI file. Coverage decides whether the sending half, the
 * receiving half or both appear, in text and JSON alike. The JSON functions return members without
 * braces: those of JsonRealTime begin with a comma, so they have to follow others inside an object
 * the caller opens and closes. A Recording gathers messages through add(), and write() then
 * finishes the writer and stores its bytes. Input goes the other way through ReadIncomingArgument,
 * which puts the source's name before an error.
 */
#include "report.h"

#include <fstream>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

#include "options.h"

namespace oxal::cli {

// The unit is chosen before rounding: 9999960 ns is still under 10 ms and prints as "10000.0 us",
// while 10000000 ns prints as "10.0 ms".
std::string Microseconds(pc::Nanoseconds ns) {
    char b[32];
    if (ns >= 10 * pc::kMillisecond)
        std::snprintf(b, sizeof b, "%.1f ms", static_cast<double>(ns) / 1e6);
    else
        std::snprintf(b, sizeof b, "%.1f us", static_cast<double>(ns) / 1000.0);
    return b;
}

// Rounds to a thousandth of a second, so 400000 ns prints as "0.000 s".
std::string Seconds(pc::Nanoseconds ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", static_cast<double>(ns) / 1e9);
    return b;
}

// Takes a fraction, not a percentage: 0.453 gives "45.3 %". Nothing is clamped, so a share above 1
// prints above 100.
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
    // Reached only by a value outside the enumerators. With no default case, a compiler that
    // checks switches can point out an enumerator that has no name here.
    return "";
}

std::string LossText(const run::Figures& f) {
    return "of " + std::to_string(f.wireRx) + " bytes on the line " + std::to_string(f.bytesLost) +
           " lost, " + std::to_string(f.bytesDiscarded) + " discarded by the MIDI rules";
}

std::string LossCauses(const run::Figures& f) {
    if (!f.bytesLost) return "";
    std::string text = std::to_string(f.bytesLost) + " bytes:";
    // The lambda holds this by reference and changes it after the first cause it writes. With 5
    // bytes lost, 3 by overrun and 2 in the ring, the text is "5 bytes: 3 overrun in the UART, 2
    // lost in the ring"; causes with a count of zero leave no trace.
    const char* separator = " ";
    auto cause = [&](uint64_t n, const char* what) {
        if (!n) return;
        text += separator + std::to_string(n) + " " + what;
        separator = ", ";
    };
    cause(f.lostUartOverrun, "overrun in the UART");
    cause(f.lostRing, "lost in the ring");
    cause(f.lostNoBuffer, "for want of an input buffer");
    cause(f.lostOther, "for other reasons (the rest of a message a loss broke, a byte held back)");
    return text;
}

void PrintFigures(const run::Figures& f, Coverage c) {
    if (c.sending)
        std::printf("sent       %llu messages, %llu bytes\n",
                    static_cast<unsigned long long>(f.messagesOut),
                    static_cast<unsigned long long>(f.bytesOut));
    if (c.receiving) {
        std::printf("received   %llu messages, %llu bytes; %s\n",
                    static_cast<unsigned long long>(f.messagesIn),
                    static_cast<unsigned long long>(f.bytesIn), LossText(f).c_str());
        std::string causes = LossCauses(f);
        if (!causes.empty()) std::printf("lost       %s\n", causes.c_str());
        if (f.spliced)
            std::printf("spliced    %llu notifications match nothing on the line\n",
                        static_cast<unsigned long long>(f.spliced));
        // With no samples there is no median or maximum to speak of, so the line is left out
        // rather than printed as zeros.
        if (f.latencySamples)
            std::printf(
                "latency    median %s, mean %s, max %s (last stop bit to the client's "
                "callback)\n",
                Microseconds(f.latencyMedian).c_str(), Microseconds(f.latencyMean).c_str(),
                Microseconds(f.latencyMax).c_str());
    }
    // Stays empty unless the sending half is printed, so a run that only receives does not start
    // its wire line with "; ". The line is built from several calls and ended once, after both
    // halves.
    const char* separator = "";
    std::printf("wire       ");
    if (c.sending) {
        std::printf("%llu bytes out, %s busy", static_cast<unsigned long long>(f.wireTx),
                    Percent(f.txUtilisation).c_str());
        separator = "; ";
    }
    if (c.receiving)
        std::printf("%s%llu bytes in, %s busy", separator,
                    static_cast<unsigned long long>(f.wireRx), Percent(f.rxUtilisation).c_str());
    std::printf("\n");
    // For a loopback run this is the comparison of what came back with what was sent; for other
    // far ends Session sets it when no byte was lost and nothing was spliced.
    if (c.receiving) std::printf("identical  %s\n", f.identical ? "yes" : "no");
}

std::string JsonFigures(const run::Figures& f, Coverage c) {
    char b[1024];
    std::string out;
    // snprintf answers the length the text needed, not what fitted, so every piece formatted into
    // b must stay shorter than b. A negative answer, its sign of failure, appends nothing.
    auto add = [&](int n) { out.append(b, static_cast<size_t>(std::max(n, 0))); };
    if (c.sending)
        add(std::snprintf(b, sizeof b,
                          "\"messages_out\":%llu,\"bytes_out\":%llu,\"wire_tx\":%llu,"
                          "\"tx_utilisation\":%.4f,",
                          static_cast<unsigned long long>(f.messagesOut),
                          static_cast<unsigned long long>(f.bytesOut),
                          static_cast<unsigned long long>(f.wireTx), f.txUtilisation));
    // These two members are written whatever the coverage. The sending part ends with a comma and
    // the receiving part begins with one, so the list is well formed with either, both or neither.
    add(std::snprintf(b, sizeof b, "\"play_seconds\":%.6f,\"virtual_seconds\":%.6f",
                      static_cast<double>(f.playTime) / 1e9,
                      static_cast<double>(f.virtualTime) / 1e9));
    if (c.receiving) {
        auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        add(std::snprintf(
            b, sizeof b,
            ",\"messages_in\":%llu,\"bytes_in\":%llu,\"errors_in\":%llu,\"wire_rx\":%llu,"
            "\"rx_utilisation\":%.4f,\"bytes_delivered\":%llu,\"bytes_discarded\":%llu,"
            "\"bytes_lost\":%llu,\"lost_uart_overrun\":%llu,\"lost_ring\":%llu,"
            "\"lost_no_buffer\":%llu,\"lost_other\":%llu,\"spliced\":%llu,"
            "\"overruns\":%llu,"
            "\"latency_us\":{\"median\":%.3f,\"mean\":%.3f,\"max\":%.3f,\"samples\":%llu},"
            "\"identical\":%s",
            u(f.messagesIn), u(f.bytesIn), u(f.errorsIn), u(f.wireRx), f.rxUtilisation,
            u(f.bytesDelivered), u(f.bytesDiscarded), u(f.bytesLost), u(f.lostUartOverrun),
            u(f.lostRing), u(f.lostNoBuffer), u(f.lostOther), u(f.spliced), u(f.overruns),
            static_cast<double>(f.latencyMedian) / 1000.0,
            static_cast<double>(f.latencyMean) / 1000.0, static_cast<double>(f.latencyMax) / 1000.0,
            u(f.latencySamples), f.identical ? "true" : "false"));
    }
    return out;
}

std::string Recording::write(const std::filesystem::path& to) {
    std::vector<uint8_t> bytes = finish();
    // Cleared so that an error left by some earlier call is not reported as the reason for this
    // one.
    errno = 0;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what the stream still buffers, so a full disk may show only here. The state
    // is tested afterwards, and since a failure sticks, that one test covers opening, writing and
    // closing.
    out.close();
    if (out) return "";
    // The stream can fail without errno being set, hence the general wording as a fallback.
    return errno ? std::strerror(errno) : "the file could not be written";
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

void PrintRealTime(run::Ending ending, const run::Pacing& p,
                   const run::Session::Silenced& silenced) {
    if (p.bytes)
        std::printf(
            "pacing     %llu bytes written %s after their stop bits at the median, 99 %% within "
            "%s, at most %s\n",
            static_cast<unsigned long long>(p.bytes), Microseconds(p.median).c_str(),
            Microseconds(p.p99).c_str(), Microseconds(p.max).c_str());
    if (p.slips)
        std::printf("stalled    %llu times, %s behind the host's clock in all\n",
                    static_cast<unsigned long long>(p.slips), Seconds(p.slipped).c_str());
    // The counts are of messages the sequencer accepted in Session::silence. A stopped run with no
    // channel silenced gets the short line, and a run that ended otherwise gets neither.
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
                         const run::Pacing& p) {
    // The name and the format pass through Json because they are free text; the ending is one of a
    // few fixed words and is quoted directly.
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
    return out;
}

std::string ReadIncomingArgument(const std::string& path, Incoming& out) {
    std::string e;
    if (path == "-") {
        std::vector<uint8_t> bytes;
        e = ReadStandardInput(bytes, smf::kMaxFileBytes);
        // Parsed only when reading succeeded, so a read error is not replaced by a parse error.
        if (e.empty()) e = ParseIncoming(std::move(bytes), out);
    } else {
        e = ReadIncoming(path, smf::kMaxFileBytes, out);
    }
    return e.empty() ? "" : (path == "-" ? "standard input" : path) + ": " + e;
}

// Accepts two kinds of message and drops the rest. The empty check has to come before bytes[0] is
// read. A SysEx whose first piece came at stamp 1000 and last at 1320 has firstPieceBefore 320 and
// is added at 1000. Session hands on a real-time byte from inside it at once, so when those are
// kept the writer can be given 1100 and then 1000.
void Recording::add(const run::Received& m) {
    // Neither an undefined status nor a SysEx that a loss broke is a message to play again.
    if ((m.message != MIM_DATA && m.message != MIM_LONGDATA) || m.bytes.empty()) return;
    if (m.message == MIM_DATA && m.bytes[0] >= 0xF8 && !keepRealTime_) return;
    // A SysEx is placed where its first piece came, as a sequencer places a message where it
    // starts: replayed, it then takes the time it took to come and what follows keeps its time.
    writer_.add(m.stamp - m.firstPieceBefore, m.bytes, m.message == MIM_LONGDATA);
}

}  // namespace oxal::cli
