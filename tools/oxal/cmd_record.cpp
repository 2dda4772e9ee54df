// oxal record FILE: raw bytes arrive on the line at line rate; what the input client
// receives is printed and saved as a standard MIDI file.
#include <cstdio>
#include <fstream>
#include <memory>

#include "commands.h"
#include "options.h"
#include "report.h"
#include "session.h"
#include "smf.h"
#include "stop.h"

namespace oxal::cli {

namespace {

struct RecordArguments {
    MachineArguments machine;
    std::string wireIn, out, wireLog, trace;
    bool print = false;
    CLI::Option* file = nullptr;
    CLI::Option* wireInAlias = nullptr;
};

const char* Kind(UINT message) {
    return message == MIM_DATA ? "DATA" : message == MIM_LONGDATA ? "LONG" : "ERROR";
}

void PrintMessage(const run::Received& r) {
    std::printf("%8u ms  %-5s", r.stamp, Kind(r.message));
    size_t shown = std::min<size_t>(r.bytes.size(), 32);
    for (size_t i = 0; i < shown; ++i) std::printf(" %02X", r.bytes[i]);
    if (shown < r.bytes.size()) std::printf(" ... (%zu bytes)", r.bytes.size());
    std::printf("\n");
}

// Reads the raw bytes to feed; answers an error text, or empty.
std::string ReadWire(const std::string& path, std::vector<uint8_t>& bytes) {
    if (path == "-") {
        std::string e = ReadStandardInput(bytes, smf::kMaxFileBytes);
        if (e.empty() && bytes.empty()) return "empty file: no bytes to send";
        return e;
    }
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return "no such file";
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return "cannot read: " + ec.message();
    if (size == 0) return "empty file: no bytes to send";
    if (size > smf::kMaxFileBytes)
        return "too large: " + std::to_string(size) + " bytes, the limit is " +
               std::to_string(smf::kMaxFileBytes) + " (8 MiB)";
    std::ifstream in(path, std::ios::binary);
    bytes.resize(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return "cannot read the file";
    return "";
}

int RunRecord(const RecordArguments& a) {
    CatchStopSignals();
    if (a.file->count() && a.wireInAlias->count()) {
        Complain("--wire-in names the input a second time: give the file once");
        return 2;
    }
    if (a.wireIn.empty()) {
        Complain("file is required (see oxal record --help)");
        return 2;
    }
    std::string name = a.wireIn == "-" ? "standard input" : a.wireIn;
    std::vector<uint8_t> wire;
    std::string e = ReadWire(a.wireIn, wire);
    if (StopSignal()) return Stopped(false);
    if (!e.empty()) {
        Complain(name + ": " + e);
        return 2;
    }
    run::Settings settings;
    if (!CheckMachineArguments(a.machine, settings)) return 2;
    settings.farEnd = run::FarEnd::Null;
    settings.output = false;
    if (!a.machine.quiet && !a.machine.json) settings.progressLabel = "oxal record " + name;

    // Every output is made now, beside its target; the targets change only when the run
    // succeeds.
    Outputs outputs;
    std::filesystem::path outTo;
    if ((!a.out.empty() && !outputs.add("--out", a.out, outTo)) ||
        (!a.wireLog.empty() && !outputs.add("--wire-log", a.wireLog, settings.wireLog)) ||
        (!a.trace.empty() && !outputs.add("--trace", a.trace, settings.trace)))
        return 2;
    std::string error;
    bool badInput = false;
    auto session = run::Session::Start(settings, error, badInput);
    if (!session) {
        Complain(outputs.finish(error.empty() ? "the run could not start" : error));
        return badInput ? 2 : 1;
    }
    session->feed(wire);
    std::string finishError = session->finish();
    if (StopSignal()) {
        outputs.finish("");
        return Stopped(outputs.any());
    }
    std::vector<run::Received> messages = session->messages();
    run::Figures f = session->figures();
    size_t written = 0;
    if (!a.out.empty() && finishError.empty()) {
        std::vector<smf::Recorded> recorded;
        for (const run::Received& r : messages)
            if (r.message != MIM_ERROR)
                recorded.push_back({r.stamp, r.bytes, r.message == MIM_LONGDATA});
        written = recorded.size();
        std::vector<uint8_t> bytes = smf::WriteFormat0(recorded);
        std::ofstream out(outTo, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) finishError = "--out " + a.out + ": cannot write";
    }
    finishError = outputs.finish(finishError);
    if (StopSignal()) return Stopped(outputs.any());
    if (a.machine.json) {
        std::printf(
            "{\"command\":\"record\",\"file\":%s,\"mode\":\"%s\",\"port\":%d,"
            "\"baud\":%u,\"wire_rx\":%llu,\"messages_in\":%llu,\"bytes_in\":%llu,"
            "\"errors_in\":%llu,\"bytes_lost\":%llu,\"overruns\":%llu",
            Json(a.wireIn).c_str(), ModeName(settings.mode), session->comPort(), session->baud(),
            static_cast<unsigned long long>(f.wireRx),
            static_cast<unsigned long long>(f.messagesIn),
            static_cast<unsigned long long>(f.bytesIn), static_cast<unsigned long long>(f.errorsIn),
            static_cast<unsigned long long>(f.bytesLost),
            static_cast<unsigned long long>(f.overruns));
        // Time and latency as play reports them.
        std::printf(
            ",\"play_seconds\":%.6f,\"virtual_seconds\":%.6f,\"latency_us\":{\"median\":%.3f,"
            "\"mean\":%.3f,\"max\":%.3f,\"samples\":%llu}",
            static_cast<double>(f.playTime) / 1e9, static_cast<double>(f.virtualTime) / 1e9,
            static_cast<double>(f.latencyMedian) / 1000.0,
            static_cast<double>(f.latencyMean) / 1000.0, static_cast<double>(f.latencyMax) / 1000.0,
            static_cast<unsigned long long>(f.latencySamples));
        if (!a.out.empty()) std::printf(",\"out\":%s,\"events\":%zu", Json(a.out).c_str(), written);
        if (a.print) {
            std::printf(",\"messages\":[");
            for (size_t i = 0; i < messages.size(); ++i) {
                const run::Received& r = messages[i];
                std::printf("%s{\"ms\":%u,\"kind\":\"%s\",\"bytes\":\"", i ? "," : "", r.stamp,
                            Kind(r.message));
                for (size_t k = 0; k < r.bytes.size(); ++k)
                    std::printf("%s%02X", k ? " " : "", r.bytes[k]);
                std::printf("\"}");
            }
            std::printf("]");
        }
        std::printf("%s}\n", JsonError(finishError).c_str());
    } else {
        if (a.print)
            for (const run::Received& r : messages) PrintMessage(r);
        std::printf(
            "received   %llu messages, %llu bytes, %llu errors; %llu of %llu bytes on the "
            "line lost\n",
            static_cast<unsigned long long>(f.messagesIn),
            static_cast<unsigned long long>(f.bytesIn), static_cast<unsigned long long>(f.errorsIn),
            static_cast<unsigned long long>(f.bytesLost),
            static_cast<unsigned long long>(f.wireRx));
        std::printf("line       COM%d at %u baud, Windows 3.1 in %s mode, %s\n", session->comPort(),
                    session->baud(), ModeName(settings.mode), Seconds(f.playTime).c_str());
        if (!a.out.empty())
            std::printf("wrote      %s (%zu events)\n",
                        a.out == "-" ? "standard output" : a.out.c_str(), written);
    }
    if (!finishError.empty()) {
        ComplainBesideReport(finishError);
        return 1;
    }
    return 0;
}

}  // namespace

void RegisterRecord(CLI::App& app, Context& context) {
    auto a = std::make_shared<RecordArguments>();
    CLI::App* cmd = app.add_subcommand(
        "record", "Feed raw bytes into the input device at line rate and save what it received");
    a->file = AddFileOption(cmd, "file", a->wireIn,
                            "Raw bytes that arrive on the line; - reads standard input");
    // The name the input had before it became the positional, kept for scripts; not shown.
    a->wireInAlias = AddFileOption(cmd, "--wire-in", a->wireIn, "")->group("");
    AddFileOption(cmd, "-o,--out", a->out,
                  "Save what was received as a standard MIDI file (format 0)");
    cmd->add_flag("--print", a->print, "Print every message received, with its time stamp");
    AddMachineOptions(cmd, a->machine, "enhanced");
    AddFileOption(cmd, "--wire-log", a->wireLog,
                  "Write every byte on the line with its time and direction to FILE");
    AddFileOption(cmd, "--trace", a->trace,
                  "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                  "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunRecord(*a); });
}

}  // namespace oxal::cli
