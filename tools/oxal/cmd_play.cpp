// oxal play FILE.mid: a standard MIDI file sent through the output device as a sequencer sends
// it, from a multimedia timer callback, in the file's timing in virtual time, or in real time to
// a real far end; what comes back through the loopback plug, or what a far end sends meanwhile
// (--wire-in, or a real one), is received through the input device.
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

struct PlayArguments {
    MachineArguments machine;
    std::string file;
    bool loopback = false, null = false, keepRealTime = false;
    std::string wireOut, out, wireLog, trace, wireIn;
    bool check = false;
    CLI::Option* outOption = nullptr;
    CLI::Option* recordAlias = nullptr;
    FarEndArguments far;
};

// What is wrong with the command line, or empty.
std::string ArgumentError(const PlayArguments& a) {
    // A recording needs something received: the loopback plug's, or the far end's.
    if ((a.outOption->count() || a.recordAlias->count()) && a.wireIn.empty() &&
        (!a.wireOut.empty() || a.null))
        return std::string(a.recordAlias->count() ? "--record" : "--out") + " excludes " +
               (a.null ? "--null" : "--wire-out");
    if (a.file == "-" && a.wireIn == "-")
        return "--wire-in -: standard input is the MIDI file already";
    return "";
}

// The file is checked whole now and its events made one at a time as they are played.
std::unique_ptr<smf::Player> OpenSong(const std::string& file, std::string& error) {
    if (file != "-") return smf::Player::Load(file, error);
    std::vector<uint8_t> bytes;
    error = ReadStandardInput(bytes, smf::kMaxFileBytes);
    if (!error.empty()) return nullptr;
    return smf::Player::Open(std::move(bytes), error);
}

// What --check reports when what was received is not what was sent.
std::string CheckError(const run::Figures& f, bool loopback) {
    return std::string("--check: ") +
           (loopback ? "what came back differs from what was sent ("
                     : "what arrived differs from what the far end sent (") +
           std::to_string(f.bytesLost) + " of " + std::to_string(f.wireRx) +
           " bytes on the line lost)";
}

// The far end: the plug, nothing, a file that takes what is sent, and a device that sends.
std::string WireName(const PlayArguments& a, run::FarEnd kind, host::FarEnd* farEnd) {
    return farEnd              ? FarEndKind(*farEnd)
           : a.wireIn.empty()  ? FarEndName(kind)
           : a.wireOut.empty() ? "wire-in"
                               : "wire-in, wire-out";
}

// What the report of a run shows.
struct Report {
    const PlayArguments& a;
    const std::string& name;  // the file's, as the user knows it
    const smf::Player& song;
    const run::Session& session;
    WindowsMode mode;
    host::FarEnd* farEnd;  // a real one, or null
    const std::string& wire;
    const std::string& format;  // the line's
    Coverage coverage;
    run::Ending ending;
    run::Pacing pacing;
};

void PrintJson(const Report& r, const std::string& reportError) {
    const smf::Player& s = r.song;
    const run::Figures& f = r.session.figures();
    std::printf(
        "{\"command\":\"play\",\"file\":%s,\"format\":%u,\"tracks\":%u,\"events\":%llu,"
        "\"duration_seconds\":%.6f,\"mode\":\"%s\",\"port\":%d,\"baud\":%u,"
        "\"wire\":\"%s\",%s%s%s%s%s}\n",
        Json(r.a.file).c_str(), s.format(), s.trackCount(),
        static_cast<unsigned long long>(s.events()), static_cast<double>(s.duration()) / 1e9,
        ModeName(r.mode), r.session.comPort(), r.session.baud(), r.wire.c_str(),
        r.a.wireIn.empty() ? "" : "\"wire_in\":",
        r.a.wireIn.empty() ? "" : (Json(r.a.wireIn) + ",").c_str(),
        JsonFigures(f, r.coverage).c_str(),
        r.farEnd ? JsonRealTime(r.farEnd->name(), r.format, r.ending, r.pacing).c_str() : "",
        JsonError(reportError).c_str());
}

void PrintText(const Report& r) {
    const smf::Player& s = r.song;
    const run::Figures& f = r.session.figures();
    std::printf("%s: format %u, %u track%s, %llu events, %s\n", r.name.c_str(), s.format(),
                s.trackCount(), s.trackCount() == 1 ? "" : "s",
                static_cast<unsigned long long>(s.events()), Seconds(s.duration()).c_str());
    std::printf("played     on COM%d at %u baud, Windows 3.1 in %s mode, wire: %s\n",
                r.session.comPort(), r.session.baud(), ModeName(r.mode),
                r.farEnd ? (FarEndText(*r.farEnd) + " (" + r.format + ", real time)").c_str()
                         : r.wire.c_str());
    PrintFigures(f, r.coverage);
    if (r.farEnd) PrintRealTime(r.ending, r.pacing, r.session.silenced());
    std::printf("time       %s of virtual time\n", Seconds(f.virtualTime).c_str());
}

int RunPlay(const PlayArguments& a) {
    CatchStopSignals();
    std::string wrong = ArgumentError(a);
    if (!wrong.empty()) {
        Complain(wrong);
        return 2;
    }
    std::string songError;
    std::string name = a.file == "-" ? "standard input" : a.file;
    std::unique_ptr<smf::Player> song = OpenSong(a.file, songError);
    if (StopSignal()) return Stopped(false);
    if (!song) {
        Complain(name + ": " + songError);
        return 2;
    }
    Incoming incoming;
    if (!a.wireIn.empty()) {
        std::string e = ReadIncomingArgument(a.wireIn, incoming);
        if (StopSignal()) return Stopped(false);
        if (!e.empty()) {
            Complain(e);
            return 2;
        }
    }
    run::Settings settings;
    if (!CheckMachineArguments(a.machine, settings)) return 2;
    // With --wire-in the far end is a device that sends: what the PC sends goes to it (to a
    // file with --wire-out), what it sends is received. A real far end may send too: a keyboard
    // played while the file plays, received when it is to be recorded.
    bool real = a.far.given();
    settings.farEnd = real                          ? run::FarEnd::Real
                      : !a.wireOut.empty()          ? run::FarEnd::WireOut
                      : a.null || !a.wireIn.empty() ? run::FarEnd::Null
                                                    : run::FarEnd::Loopback;
    bool loopback = settings.farEnd == run::FarEnd::Loopback;
    Coverage coverage{true, loopback || !a.wireIn.empty() || (real && !a.out.empty()), loopback};
    settings.input = coverage.receiving;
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
    const std::string note =
        settings.input ? VirtualDeviceNote(session->machine(), session->comPort() - 1) : "";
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
    Recording recording(a.keepRealTime);
    if (!a.out.empty())
        session->onMessage = [&recording](const run::Received& m) { recording.add(m); };
    std::string format = session->lineFormat().text();
    run::Ending ending = session->play(*song, a.wireIn.empty() ? nullptr : &incoming);
    std::string finishError = session->finish();
    // The line is put back as it was before anything is reported.
    if (farEnd) farEnd->close();
    if (StopSignal() && !real) {
        outputs.finish("");
        return Stopped(outputs.any());
    }
    const run::Figures& f = session->figures();
    run::Pacing pacing = session->pacing();
    if (!a.out.empty() && finishError.empty())
        if (std::string e = recording.write(recordTo); !e.empty())
            finishError = "--out " + a.out + ": cannot write: " + e;
    // A run in real time cannot be run again: what it sent and received until a signal or the
    // far end ended it is its result, and is kept.
    finishError = real ? outputs.keep(finishError) : outputs.finish(finishError);
    if (StopSignal() && !real) return Stopped(outputs.any());
    // The far end may go while the run ends too: the last bytes it never took.
    if (finishError.empty()) finishError = session->farEndFailure();
    std::string checkError;
    if (a.check && finishError.empty() && !f.identical) checkError = CheckError(f, loopback);
    std::string reportError = !finishError.empty() ? finishError : checkError;
    std::string wire = WireName(a, settings.farEnd, farEnd.get());
    Report report{a,    name,   *song,    *session, settings.mode, farEnd.get(),
                  wire, format, coverage, ending,   pacing};
    if (a.machine.json)
        PrintJson(report, reportError);
    else
        PrintText(report);
    if (!note.empty() && f.bytesLost) Remark(note);
    if (!bits.empty()) Remark(bits);
    if (!reportError.empty()) {
        ComplainBesideReport(reportError);
        return 1;
    }
    if (ending == run::Ending::Stopped) return StoppedInRealTime();
    return 0;
}

}  // namespace

void RegisterPlay(CLI::App& app, Context& context) {
    auto a = std::make_shared<PlayArguments>();
    CLI::App* cmd = app.add_subcommand(
        "play", "Play a standard MIDI file through the output device, as a sequencer would");
    AddFileOption(
        cmd, "file", a->file,
        "Standard MIDI file (format 0 or 1), or a RIFF MIDI file (.rmi) holding one; - reads "
        "standard input")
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
    auto* wireIn = AddFileOption(
        cmd, "--wire-in", a->wireIn,
        "What the far end sends while the file plays, received through the input device: a "
        "file --wire-log wrote (its RX lines at their times) or raw bytes (back to back from "
        "the start); - reads standard input");
    wireIn->excludes(loop);
    // A recording needs something received, the plug's or the far end's: RunPlay checks, since
    // --wire-in may come with --wire-out or --null.
    a->outOption = AddFileOption(cmd, "-o,--out", a->out,
                                 "Save what was received as a standard MIDI file (format 0)");
    // The name this option had before --out, kept for scripts; not shown.
    a->recordAlias = AddFileOption(cmd, "--record", a->out, "")->group("");
    cmd->add_flag("--keep-real-time", a->keepRealTime,
                  "Keep clock, start, continue and stop in the recording, as F7 escape events "
                  "(some MIDI file readers refuse such files)");
    auto* check = cmd->add_flag("--check", a->check,
                                "Exit with status 1 when what came back differs from what was "
                                "sent (loopback, or --wire-in: what the far end sent)");
    check->excludes(out, null);
    AddFarEndOptions(cmd, a->far, {loop, out, null, check, wireIn});
    AddFileOption(cmd, "--wire-log", a->wireLog,
                  "Write every byte on the line with its time and direction to FILE");
    AddFileOption(cmd, "--trace", a->trace,
                  "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                  "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunPlay(*a); });
}

}  // namespace oxal::cli
