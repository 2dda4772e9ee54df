// oxal play FILE.mid: a standard MIDI file sent through the output device as a sequencer sends
// it, from a multimedia timer callback, in the file's timing: in virtual time, or in real time
// to a real far end.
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

struct PlayArguments {
    MachineArguments machine;
    std::string file;
    bool loopback = false, null = false;
    std::string wireOut, out, wireLog, trace;
    bool check = false;
    CLI::Option* recordAlias = nullptr;
    FarEndArguments far;
};

std::vector<smf::Recorded> ToRecorded(const std::vector<run::Received>& received) {
    std::vector<smf::Recorded> out;
    for (const run::Received& r : received) {
        if (r.message == MIM_ERROR) continue;  // an undefined status byte is not a message
        out.push_back({r.stamp, r.bytes, r.message == MIM_LONGDATA});
    }
    return out;
}

int RunPlay(const PlayArguments& a) {
    CatchStopSignals();
    if (a.recordAlias->count() && (!a.wireOut.empty() || a.null)) {
        Complain(std::string("--record excludes ") + (a.null ? "--null" : "--wire-out"));
        return 2;
    }
    smf::ReadResult song;
    std::string name = a.file == "-" ? "standard input" : a.file;
    if (a.file == "-") {
        std::vector<uint8_t> bytes;
        song.error = ReadStandardInput(bytes, smf::kMaxFileBytes);
        if (song.error.empty()) song = smf::Parse(bytes);
    } else {
        song = smf::Load(a.file);
    }
    if (StopSignal()) return Stopped(false);
    if (!song.song) {
        Complain(name + ": " + song.error);
        return 2;
    }
    run::Settings settings;
    if (!CheckMachineArguments(a.machine, settings)) return 2;
    bool real = a.far.given();
    settings.farEnd = real                 ? run::FarEnd::Real
                      : !a.wireOut.empty() ? run::FarEnd::WireOut
                      : a.null             ? run::FarEnd::Null
                                           : run::FarEnd::Loopback;
    bool loopback = settings.farEnd == run::FarEnd::Loopback;
    // A real far end may send too: a keyboard played while the file plays, recorded with --out.
    settings.input = loopback || (real && !a.out.empty());
    if (!a.machine.quiet && !a.machine.json) settings.progressLabel = "oxal play " + name;

    // Every output is made now, beside its target, so that a path that cannot be written stops
    // the command before anything is played; the targets change only when the run succeeds.
    Outputs outputs;
    std::filesystem::path recordTo;
    if ((!a.out.empty() && !outputs.add("--out", a.out, recordTo)) ||
        (!a.wireOut.empty() && !outputs.add("--wire-out", a.wireOut, settings.wireOut)) ||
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
    std::string format = session->lineFormat().text();
    run::Ending ending = session->play(run::ItemsOf(*song.song));
    std::string finishError = session->finish();
    // The line is put back as it was before anything is reported.
    if (farEnd) farEnd->close();
    if (StopSignal() && !real) {
        outputs.finish("");
        return Stopped(outputs.any());
    }
    run::Figures f = session->figures();
    run::Pacing pacing = session->pacing();
    if (!a.out.empty() && finishError.empty()) {
        std::vector<uint8_t> bytes = smf::WriteFormat0(ToRecorded(session->messages()));
        std::ofstream record(recordTo, std::ios::binary | std::ios::trunc);
        record.write(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<std::streamsize>(bytes.size()));
        record.close();
        if (!record) finishError = "--out " + a.out + ": cannot write";
    }
    // A run in real time cannot be run again: what it sent and received until a signal or the
    // far end ended it is its result, and is kept.
    finishError = real ? outputs.keep(finishError) : outputs.finish(finishError);
    if (StopSignal() && !real) return Stopped(outputs.any());
    if (finishError.empty() && ending == run::Ending::Gone) finishError = session->farEndFailure();
    std::string checkError;
    if (a.check && finishError.empty() && !f.identical)
        checkError = "--check: what came back differs from what was sent (" +
                     std::to_string(f.bytesLost) + " of " + std::to_string(f.wireRx) +
                     " bytes on the line lost)";
    std::string reportError = !finishError.empty() ? finishError : checkError;
    const smf::Song& s = *song.song;
    if (a.machine.json) {
        std::printf(
            "{\"command\":\"play\",\"file\":%s,\"format\":%u,\"tracks\":%u,\"events\":%zu,"
            "\"duration_seconds\":%.6f,\"mode\":\"%s\",\"port\":%d,\"baud\":%u,"
            "\"wire\":\"%s\",%s%s%s}\n",
            Json(a.file).c_str(), s.format, s.trackCount, s.events.size(),
            static_cast<double>(s.duration()) / 1e9, ModeName(settings.mode), session->comPort(),
            session->baud(), farEnd ? FarEndKind(*farEnd) : FarEndName(settings.farEnd),
            JsonFigures(f, loopback).c_str(),
            farEnd ? JsonRealTime(farEnd->name(), format, ending, pacing, f, settings.input).c_str()
                   : "",
            JsonError(reportError).c_str());
    } else {
        std::printf("%s: format %u, %u track%s, %zu events, %s\n", name.c_str(), s.format,
                    s.trackCount, s.trackCount == 1 ? "" : "s", s.events.size(),
                    Seconds(s.duration()).c_str());
        std::printf("played     on COM%d at %u baud, Windows 3.1 in %s mode, wire: %s\n",
                    session->comPort(), session->baud(), ModeName(settings.mode),
                    farEnd ? (FarEndText(*farEnd) + " (" + format + ", real time)").c_str()
                           : FarEndName(settings.farEnd));
        PrintFigures(f, loopback);
        if (farEnd) PrintRealTime(ending, pacing, f, settings.input, session->silenced());
        std::printf("time       %s of virtual time\n", Seconds(f.virtualTime).c_str());
    }
    if (!reportError.empty()) {
        ComplainBesideReport(reportError);
        return 1;
    }
    if (ending == run::Ending::Stopped) return StoppedInRealTime();
    return 0;
}

void RegisterPlay(CLI::App& app, Context& context) {
    auto a = std::make_shared<PlayArguments>();
    CLI::App* cmd = app.add_subcommand(
        "play", "Play a standard MIDI file through the output device, as a sequencer would");
    AddFileOption(cmd, "file", a->file,
                  "Standard MIDI file (format 0 or 1); - reads standard input")
        ->required();
    AddMachineOptions(cmd, a->machine, "enhanced");
    auto* loop = cmd->add_flag("--loopback", a->loopback,
                               "A loopback plug on the port: what is sent is received back "
                               "through the input device (the default)");
    auto* out = AddFileOption(cmd, "--wire-out", a->wireOut,
                              "Nothing on the port; write the raw bytes sent to FILE");
    auto* null = cmd->add_flag("--null", a->null, "Nothing on the port");
    loop->excludes(out, null);
    out->excludes(null);
    auto* rec = AddFileOption(cmd, "-o,--out", a->out,
                              "Save what was received as a standard MIDI file (format 0)");
    rec->excludes(out, null);
    // The name this option had before --out, kept for scripts; not shown.
    a->recordAlias = AddFileOption(cmd, "--record", a->out, "")->group("");
    auto* check = cmd->add_flag("--check", a->check,
                                "Exit with status 1 when what came back differs from what was "
                                "sent (loopback only)");
    check->excludes(out, null);
    AddFarEndOptions(cmd, a->far, {loop, out, null, check});
    AddFileOption(cmd, "--wire-log", a->wireLog,
                  "Write every byte on the line with its time and direction to FILE");
    AddFileOption(cmd, "--trace", a->trace,
                  "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                  "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunPlay(*a); });
}

const CommandRegistration registration{"play", 20, RegisterPlay};

}  // namespace

}  // namespace oxal::cli
