// oxal record FILE: bytes arrive on the line, back to back at line rate or at the times of a
// wire log; what the input client receives is printed and saved as a standard MIDI file as it
// comes. With a real far end instead of FILE, what it sends is received in real time until a
// signal, --duration or the far end's close.
#include <cstdio>
#include <memory>

#include "boot.h"
#include "commands.h"
#include "far_end_options.h"
#include "options.h"
#include "report.h"
#include "session.h"
#include "smf.h"
#include "stop.h"
#include "wire_log.h"

namespace oxal::cli {

namespace {

struct RecordArguments {
    MachineArguments machine;
    std::string wireIn, out, wireLog, trace, duration;
    bool print = false, keepRealTime = false;
    CLI::Option* file = nullptr;
    CLI::Option* wireInAlias = nullptr;
    FarEndArguments far;
};

const char* Kind(UINT message) {
    return message == MIM_DATA       ? "DATA"
           : message == MIM_LONGDATA ? "LONG"
           : message == MIM_ERROR    ? "ERROR"
                                     : "LONGERROR";  // a SysEx a loss broke
}

void PrintMessage(const run::Received& r) {
    std::printf("%8u ms  %-5s", r.stamp, Kind(r.message));
    size_t shown = std::min<size_t>(r.bytes.size(), 32);
    for (size_t i = 0; i < shown; ++i) std::printf(" %02X", r.bytes[i]);
    if (shown < r.bytes.size()) std::printf(" ... (%zu bytes)", r.bytes.size());
    std::printf("\n");
}

std::string JsonMessage(const run::Received& r) {
    std::string text =
        "{\"ms\":" + std::to_string(r.stamp) + ",\"kind\":\"" + Kind(r.message) + "\",\"bytes\":\"";
    char hex[4];
    for (size_t k = 0; k < r.bytes.size(); ++k) {
        std::snprintf(hex, sizeof hex, "%s%02X", k ? " " : "", r.bytes[k]);
        text += hex;
    }
    return text + "\"}";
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

// What is wrong with the command line, or empty; `duration` is --duration's.
std::string ArgumentError(const RecordArguments& a, pc::Nanoseconds& duration) {
    if (a.file->count() && a.wireInAlias->count())
        return "--wire-in names the input a second time: give the file once";
    bool real = a.far.given();
    if (a.wireIn.empty() && !real)
        return "file is required, or a far end (--serial, --pty, --tcp or --listen) (see oxal "
               "record --help)";
    if (!a.duration.empty() && !real)
        return "--duration " + a.duration +
               ": only with a far end (a file ends when its bytes are in)";
    if (!a.duration.empty() && !ParseDuration(a.duration, duration))
        return "--duration " + a.duration +
               ": not a number of seconds (more than 0, at most 86400)";
    return "";
}

// The report of the run, as JSON or as text.
void PrintJson(const RecordArguments& a, const run::Session& session, WindowsMode mode,
               host::FarEnd* farEnd, run::Ending ending, uint64_t written,
               const std::string& jsonMessages, const std::string& finishError) {
    const run::Figures& f = session.figures();
    std::string source = farEnd ? std::string("\"wire\":\"") + FarEndKind(*farEnd) + "\"" +
                                      JsonRealTime(farEnd->name(), session.lineFormat().text(),
                                                   ending, session.pacing())
                                : "\"file\":" + Json(a.wireIn);
    std::printf(
        "{\"command\":\"record\",%s,\"mode\":\"%s\",\"port\":%d,"
        "\"baud\":%u,%s",
        source.c_str(), ModeName(mode), session.comPort(), session.baud(),
        JsonFigures(f, Coverage{false, true, false}).c_str());
    if (!a.out.empty())
        std::printf(",\"out\":%s,\"events\":%llu", Json(a.out).c_str(),
                    static_cast<unsigned long long>(written));
    if (a.print) std::printf(",\"messages\":[%s]", jsonMessages.c_str());
    std::printf("%s}\n", JsonError(finishError).c_str());
}

// `placed`: --out was written, with `written` events.
void PrintText(const RecordArguments& a, const run::Session& session, WindowsMode mode,
               host::FarEnd* farEnd, uint64_t written, bool placed) {
    const run::Figures& f = session.figures();
    std::printf("received   %llu messages, %llu bytes, %llu errors; %s\n",
                static_cast<unsigned long long>(f.messagesIn),
                static_cast<unsigned long long>(f.bytesIn),
                static_cast<unsigned long long>(f.errorsIn), LossText(f).c_str());
    std::string causes = LossCauses(f);
    if (!causes.empty()) std::printf("lost       %s\n", causes.c_str());
    if (f.spliced)
        std::printf("spliced    %llu notifications match nothing on the line\n",
                    static_cast<unsigned long long>(f.spliced));
    if (farEnd)
        std::printf(
            "line       COM%d at %u baud, Windows 3.1 in %s mode, %s, from %s (%s, "
            "real time)\n",
            session.comPort(), session.baud(), ModeName(mode), Seconds(f.virtualTime).c_str(),
            FarEndText(*farEnd).c_str(), session.lineFormat().text().c_str());
    else
        std::printf("line       COM%d at %u baud, Windows 3.1 in %s mode, %s\n", session.comPort(),
                    session.baud(), ModeName(mode), Seconds(f.playTime).c_str());
    if (!a.out.empty() && placed)
        std::printf("wrote      %s (%llu events)\n",
                    a.out == "-" ? "standard output" : a.out.c_str(),
                    static_cast<unsigned long long>(written));
}

int RunRecord(const RecordArguments& a) {
    CatchStopSignals();
    bool real = a.far.given();
    pc::Nanoseconds duration = 0;
    std::string wrong = ArgumentError(a, duration);
    if (!wrong.empty()) {
        Complain(wrong);
        return 2;
    }
    std::string name = a.wireIn == "-" ? "standard input" : a.wireIn;
    Incoming incoming;
    if (!real) {
        std::string e = ReadIncomingArgument(a.wireIn, incoming);
        if (StopSignal()) return Stopped(false);
        if (!e.empty()) {
            Complain(e);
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
        farEnd = OpenFarEnd(a.far, status);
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
        error = outputs.finish(error.empty() ? "the run could not start" : error);
        // A signal while an output that is a named pipe waited for its reader.
        if (StopSignal()) return Stopped(outputs.any());
        Complain(error);
        return badInput ? 2 : 1;
    }
    // Enhanced mode without OXALVXD on the port loses what arrives while Windows is busy.
    const std::string note = VirtualDeviceNote(session->machine(), session->comPort() - 1);
    // Nor can a line of fewer than 8 data bits carry MIDI.
    const std::string bits = DataBitsNote(session->machine(), session->comPort() - 1);
    // The machine is up; the run starts when the far end's other side is there.
    if (farEnd) {
        int status = 0;
        if (!WaitForFarEnd(*farEnd, a.machine.quiet || a.machine.json, status)) {
            outputs.discard();
            return status;
        }
    }
    // Each message is printed and recorded as it comes; only the recording and the JSON list
    // are held until the end.
    Recording recording(a.keepRealTime);
    std::string jsonMessages;
    session->onMessage = [&](const run::Received& r) {
        if (!a.out.empty()) recording.add(r);
        if (!a.print) return;
        if (a.machine.json)
            jsonMessages += (jsonMessages.empty() ? "" : ",") + JsonMessage(r);
        else
            PrintMessage(r);
        // A live monitor shows each as it comes, also into a pipe.
        if (real && !a.machine.json) std::fflush(stdout);
    };
    run::Ending ending = run::Ending::Done;
    if (real)
        ending = session->listen(duration);
    else
        session->feed(incoming);
    std::string finishError = session->finish();
    if (farEnd) farEnd->close();
    if (StopSignal() && !real) {
        outputs.finish("");
        return Stopped(outputs.any());
    }
    uint64_t written = recording.events();
    if (!a.out.empty() && finishError.empty())
        if (std::string e = recording.write(outTo); !e.empty())
            finishError = "--out " + a.out + ": cannot write: " + e;
    // A recording in real time cannot be made again: what came until a signal, the end of
    // --duration or the far end's close is its result, and is kept.
    finishError = real ? outputs.keep(finishError) : outputs.finish(finishError);
    bool placed = finishError.empty();
    if (StopSignal() && !real) return Stopped(outputs.any());
    // The far end may go while the run ends too: the last bytes it never took.
    if (finishError.empty()) finishError = session->farEndFailure();
    if (a.machine.json)
        PrintJson(a, *session, settings.mode, farEnd.get(), ending, written, jsonMessages,
                  finishError);
    else
        PrintText(a, *session, settings.mode, farEnd.get(), written, placed);
    if (!note.empty() && session->figures().bytesLost) Remark(note);
    if (!bits.empty()) Remark(bits);
    if (!finishError.empty()) {
        ComplainBesideReport(finishError);
        return 1;
    }
    if (ending == run::Ending::Stopped) return StoppedInRealTime();
    return 0;
}

}  // namespace

void RegisterRecord(CLI::App& app, Context& context) {
    auto a = std::make_shared<RecordArguments>();
    CLI::App* cmd = app.add_subcommand(
        "record",
        "Feed raw bytes into the input device at line rate, or receive from a real far end in "
        "real time, and save what it received");
    a->file = AddFileOption(cmd, "file", a->wireIn,
                            "What arrives on the line: a file --wire-log wrote (its RX lines at "
                            "their times) or raw bytes (back to back at line rate); - reads "
                            "standard input");
    // The name the input had before it became the positional, kept for scripts; not shown.
    a->wireInAlias = AddFileOption(cmd, "--wire-in", a->wireIn, "")->group("");
    AddFileOption(cmd, "-o,--out", a->out,
                  "Save what was received as a standard MIDI file (format 0)");
    cmd->add_flag("--keep-real-time", a->keepRealTime,
                  "Keep clock, start, continue and stop in the recording, as F7 escape events "
                  "(some MIDI file readers refuse such files)");
    cmd->add_flag("--print", a->print,
                  "Print every message received as it is delivered, with its time stamp (a "
                  "SysEx that spans several buffers with its last one's)");
    AddFarEndOptions(cmd, a->far, {a->file, a->wireInAlias});
    cmd->add_option("--duration", a->duration,
                    "With a far end: stop after SECONDS (default: at Ctrl-C or SIGTERM)")
        ->check(CLI::Validator(
            [](std::string& v) { return v.empty() ? std::string("an empty value") : ""; }, ""))
        ->type_name("SECONDS");
    AddMachineOptions(cmd, a->machine, "enhanced");
    AddFileOption(cmd, "--wire-log", a->wireLog,
                  "Write every byte on the line with its time and direction to FILE");
    AddFileOption(cmd, "--trace", a->trace,
                  "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                  "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunRecord(*a); });
}

}  // namespace oxal::cli
