// oxal record FILE: raw bytes arrive on the line at line rate; what the input client
// receives is printed and saved as a standard MIDI file. With a real far end instead of FILE,
// what it sends is received in real time until a signal, --duration or the far end's close.
#include <cstdio>
#include <fstream>
#include <memory>

#include "commands.h"
#include "far_end_options.h"
#include "options.h"
#include "report.h"
#include "session.h"
#include "smf.h"
#include "stop.h"

namespace oxal::cli {

namespace {

struct RecordArguments {
    MachineArguments machine;
    std::string wireIn, out, wireLog, trace, duration;
    bool print = false;
    CLI::Option* file = nullptr;
    CLI::Option* wireInAlias = nullptr;
    FarEndArguments far;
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

// SECONDS as a decimal number of seconds, more than 0 and at most a day.
bool ParseDuration(const std::string& text, pc::Nanoseconds& duration) {
    if (text.empty() || text.size() > 16) return false;
    size_t dots = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    if (dots > 1 || text == ".") return false;
    double seconds = std::stod(text);
    if (!(seconds > 0) || seconds > 86400) return false;
    duration = static_cast<pc::Nanoseconds>(seconds * 1e9 + 0.5);
    return duration > 0;
}

int RunRecord(const RecordArguments& a) {
    CatchStopSignals();
    if (a.file->count() && a.wireInAlias->count()) {
        Complain("--wire-in names the input a second time: give the file once");
        return 2;
    }
    bool real = a.far.given();
    if (a.wireIn.empty() && !real) {
        Complain(
            "file is required, or a far end (--serial, --pty, --tcp or --listen) (see oxal "
            "record --help)");
        return 2;
    }
    pc::Nanoseconds duration = 0;
    if (!a.duration.empty() && !real) {
        Complain("--duration " + a.duration +
                 ": only with a far end (a file ends when its bytes are in)");
        return 2;
    }
    if (!a.duration.empty() && !ParseDuration(a.duration, duration)) {
        Complain("--duration " + a.duration +
                 ": not a number of seconds (more than 0, at most 86400)");
        return 2;
    }
    std::string name = a.wireIn == "-" ? "standard input" : a.wireIn;
    std::vector<uint8_t> wire;
    if (!real) {
        std::string e = ReadWire(a.wireIn, wire);
        if (StopSignal()) return Stopped(false);
        if (!e.empty()) {
            Complain(name + ": " + e);
            return 2;
        }
    }
    run::Settings settings;
    if (!CheckMachineArguments(a.machine, settings)) return 2;
    settings.farEnd = real ? run::FarEnd::Real : run::FarEnd::Null;
    settings.output = false;
    // A live monitor prints its messages as they come; a progress line would break into them.
    if (!a.machine.quiet && !a.machine.json && !(real && a.print))
        settings.progressLabel = real ? "oxal record" : "oxal record " + name;

    // Every output is made now, beside its target; the targets change only when the run
    // succeeds.
    Outputs outputs;
    std::filesystem::path outTo;
    if ((!a.out.empty() && !outputs.add("--out", a.out, outTo)) ||
        (!a.wireLog.empty() && !outputs.add("--wire-log", a.wireLog, settings.wireLog)) ||
        (!a.trace.empty() && !outputs.add("--trace", a.trace, settings.trace)))
        return 2;
    std::unique_ptr<host::FarEnd> farEnd;
    if (real) {
        int status = 0;
        farEnd = OpenFarEnd(a.far, a.machine.quiet || a.machine.json, status);
        if (!farEnd) {
            outputs.discard();
            return status;
        }
        settings.real = farEnd.get();
    }
    std::string error;
    bool badInput = false;
    auto session = run::Session::Start(settings, error, badInput);
    if (!session) {
        Complain(outputs.finish(error.empty() ? "the run could not start" : error));
        return badInput ? 2 : 1;
    }
    run::Ending ending = run::Ending::Done;
    // Live, every notification is printed as the client takes it: a SysEx that fills several
    // buffers shows as its pieces. Printed messages go to standard output unless --out is "-".
    bool live = real && a.print && !a.machine.json;
    size_t printed = 0;
    if (real) {
        ending = session->listen(duration, [&](const run::Received& r) {
            if (!live) return;
            PrintMessage(r);
            std::fflush(stdout);
            ++printed;
        });
    } else {
        session->feed(wire);
    }
    std::string finishError = session->finish();
    if (farEnd) farEnd->close();
    if (StopSignal() && !real) {
        outputs.finish("");
        return Stopped(outputs.any());
    }
    if (live)  // what closing the device handed back
        for (size_t i = printed; i < session->received().size(); ++i)
            PrintMessage(session->received()[i]);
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
    // A recording in real time cannot be made again: what came until a signal, the end of
    // --duration or the far end's close is its result, and is kept.
    finishError = real ? outputs.keep(finishError) : outputs.finish(finishError);
    if (StopSignal() && !real) return Stopped(outputs.any());
    if (finishError.empty() && ending == run::Ending::Gone) finishError = session->farEndFailure();
    if (a.machine.json) {
        std::string source = farEnd ? std::string("\"wire\":\"") + FarEndKind(*farEnd) +
                                          "\",\"far_end\":" + Json(farEnd->name()) +
                                          ",\"format\":" + Json(session->lineFormat().text()) +
                                          ",\"ending\":\"" + EndingName(ending) + "\""
                                    : "\"file\":" + Json(a.wireIn);
        std::printf(
            "{\"command\":\"record\",%s,\"mode\":\"%s\",\"port\":%d,"
            "\"baud\":%u,\"wire_rx\":%llu,\"messages_in\":%llu,\"bytes_in\":%llu,"
            "\"errors_in\":%llu,\"bytes_lost\":%llu,\"overruns\":%llu",
            source.c_str(), ModeName(settings.mode), session->comPort(), session->baud(),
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
        if (a.print && !live)
            for (const run::Received& r : messages) PrintMessage(r);
        std::printf(
            "received   %llu messages, %llu bytes, %llu errors; %llu of %llu bytes on the "
            "line lost\n",
            static_cast<unsigned long long>(f.messagesIn),
            static_cast<unsigned long long>(f.bytesIn), static_cast<unsigned long long>(f.errorsIn),
            static_cast<unsigned long long>(f.bytesLost),
            static_cast<unsigned long long>(f.wireRx));
        if (farEnd)
            std::printf(
                "line       COM%d at %u baud, Windows 3.1 in %s mode, %s, from %s (%s, "
                "real time)\n",
                session->comPort(), session->baud(), ModeName(settings.mode),
                Seconds(f.virtualTime).c_str(), FarEndText(*farEnd).c_str(),
                session->lineFormat().text().c_str());
        else
            std::printf("line       COM%d at %u baud, Windows 3.1 in %s mode, %s\n",
                        session->comPort(), session->baud(), ModeName(settings.mode),
                        Seconds(f.playTime).c_str());
        if (!a.out.empty())
            std::printf("wrote      %s (%zu events)\n",
                        a.out == "-" ? "standard output" : a.out.c_str(), written);
    }
    if (!finishError.empty()) {
        ComplainBesideReport(finishError);
        return 1;
    }
    if (ending == run::Ending::Stopped) return StoppedInRealTime();
    return 0;
}

void RegisterRecord(CLI::App& app, Context& context) {
    auto a = std::make_shared<RecordArguments>();
    CLI::App* cmd = app.add_subcommand(
        "record",
        "Feed raw bytes into the input device at line rate, or receive from a real far end in "
        "real time, and save what it received");
    a->file = AddFileOption(cmd, "file", a->wireIn,
                            "Raw bytes that arrive on the line; - reads standard input");
    // The name the input had before it became the positional, kept for scripts; not shown.
    a->wireInAlias = AddFileOption(cmd, "--wire-in", a->wireIn, "")->group("");
    AddFileOption(cmd, "-o,--out", a->out,
                  "Save what was received as a standard MIDI file (format 0)");
    cmd->add_flag("--print", a->print,
                  "Print every message received, with its time stamp (with a far end: as it "
                  "comes)");
    AddFarEndOptions(cmd, a->far, {a->file, a->wireInAlias});
    cmd->add_option("--duration", a->duration,
                    "With a far end: stop after SECONDS (default: at Ctrl-C or SIGTERM)")
        ->type_name("SECONDS");
    AddMachineOptions(cmd, a->machine, "enhanced");
    AddFileOption(cmd, "--wire-log", a->wireLog,
                  "Write every byte on the line with its time and direction to FILE");
    AddFileOption(cmd, "--trace", a->trace,
                  "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                  "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunRecord(*a); });
}

const CommandRegistration registration{"record", 30, RegisterRecord};

}  // namespace

}  // namespace oxal::cli
