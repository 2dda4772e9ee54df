// oxal record FILE: bytes arrive on the line, back to back at line rate or at the times of a
// wire log; what the input client receives is printed and saved as a standard MIDI file as it
// comes.
#include <cstdio>
#include <fstream>
#include <memory>

#include "commands.h"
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
    std::string wireIn, out, wireLog, trace;
    bool print = false, keepRealTime = false;
    CLI::Option* file = nullptr;
    CLI::Option* wireInAlias = nullptr;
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
    Incoming incoming;
    std::string e = ReadIncomingArgument(a.wireIn, incoming);
    if (StopSignal()) return Stopped(false);
    if (!e.empty()) {
        Complain(e);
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
    };
    session->feed(incoming);
    std::string finishError = session->finish();
    if (StopSignal()) {
        outputs.finish("");
        return Stopped(outputs.any());
    }
    const run::Figures& f = session->figures();
    uint64_t written = recording.events();
    if (!a.out.empty() && finishError.empty()) {
        std::vector<uint8_t> bytes = recording.finish();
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
            "\"baud\":%u,%s",
            Json(a.wireIn).c_str(), ModeName(settings.mode), session->comPort(), session->baud(),
            JsonFigures(f, Coverage{false, true, false}).c_str());
        if (!a.out.empty())
            std::printf(",\"out\":%s,\"events\":%llu", Json(a.out).c_str(),
                        static_cast<unsigned long long>(written));
        if (a.print) std::printf(",\"messages\":[%s]", jsonMessages.c_str());
        std::printf("%s}\n", JsonError(finishError).c_str());
    } else {
        std::printf("received   %llu messages, %llu bytes, %llu errors; %s\n",
                    static_cast<unsigned long long>(f.messagesIn),
                    static_cast<unsigned long long>(f.bytesIn),
                    static_cast<unsigned long long>(f.errorsIn), LossText(f).c_str());
        std::string causes = LossCauses(f);
        if (!causes.empty()) std::printf("lost       %s\n", causes.c_str());
        if (f.spliced)
            std::printf("spliced    %llu notifications match nothing on the line\n",
                        static_cast<unsigned long long>(f.spliced));
        std::printf("line       COM%d at %u baud, Windows 3.1 in %s mode, %s\n", session->comPort(),
                    session->baud(), ModeName(settings.mode), Seconds(f.playTime).c_str());
        if (!a.out.empty())
            std::printf("wrote      %s (%llu events)\n",
                        a.out == "-" ? "standard output" : a.out.c_str(),
                        static_cast<unsigned long long>(written));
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
    AddMachineOptions(cmd, a->machine, "enhanced");
    AddFileOption(cmd, "--wire-log", a->wireLog,
                  "Write every byte on the line with its time and direction to FILE");
    AddFileOption(cmd, "--trace", a->trace,
                  "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                  "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunRecord(*a); });
}

}  // namespace oxal::cli
