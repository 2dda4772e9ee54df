// oxal play FILE.mid: a standard MIDI file sent through the output device as a sequencer sends
// it, from a multimedia timer callback, in the file's timing in virtual time.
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

struct PlayArguments {
    MachineArguments machine;
    std::string file;
    bool loopback = false, null = false;
    std::string wireOut, out, wireLog, trace;
    bool check = false;
    CLI::Option* recordAlias = nullptr;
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
    settings.farEnd = !a.wireOut.empty() ? run::FarEnd::WireOut
                      : a.null           ? run::FarEnd::Null
                                         : run::FarEnd::Loopback;
    bool loopback = settings.farEnd == run::FarEnd::Loopback;
    settings.input = loopback;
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

    std::string error;
    bool badInput = false;
    auto session = run::Session::Start(settings, error, badInput);
    if (!session) {
        Complain(outputs.finish(error.empty() ? "the run could not start" : error));
        return badInput ? 2 : 1;
    }
    session->play(run::ItemsOf(*song.song));
    std::string finishError = session->finish();
    if (StopSignal()) {
        outputs.finish("");
        return Stopped(outputs.any());
    }
    run::Figures f = session->figures();
    if (!a.out.empty() && finishError.empty()) {
        std::vector<uint8_t> bytes = smf::WriteFormat0(ToRecorded(session->messages()));
        std::ofstream record(recordTo, std::ios::binary | std::ios::trunc);
        record.write(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<std::streamsize>(bytes.size()));
        record.close();
        if (!record) finishError = "--out " + a.out + ": cannot write";
    }
    finishError = outputs.finish(finishError);
    if (StopSignal()) return Stopped(outputs.any());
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
            "\"wire\":\"%s\",%s%s}\n",
            Json(a.file).c_str(), s.format, s.trackCount, s.events.size(),
            static_cast<double>(s.duration()) / 1e9, ModeName(settings.mode), session->comPort(),
            session->baud(), FarEndName(settings.farEnd), JsonFigures(f, loopback).c_str(),
            JsonError(reportError).c_str());
    } else {
        std::printf("%s: format %u, %u track%s, %zu events, %s\n", name.c_str(), s.format,
                    s.trackCount, s.trackCount == 1 ? "" : "s", s.events.size(),
                    Seconds(s.duration()).c_str());
        std::printf("played     on COM%d at %u baud, Windows 3.1 in %s mode, wire: %s\n",
                    session->comPort(), session->baud(), ModeName(settings.mode),
                    FarEndName(settings.farEnd));
        PrintFigures(f, loopback);
        std::printf("time       %s of virtual time\n", Seconds(f.virtualTime).c_str());
    }
    if (!reportError.empty()) {
        ComplainBesideReport(reportError);
        return 1;
    }
    return 0;
}

}  // namespace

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
    AddFileOption(cmd, "--wire-log", a->wireLog,
                  "Write every byte on the line with its time and direction to FILE");
    AddFileOption(cmd, "--trace", a->trace,
                  "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                  "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunPlay(*a); });
}

}  // namespace oxal::cli
