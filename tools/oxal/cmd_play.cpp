// oxal play FILE.mid: a standard MIDI file sent through the output device as a sequencer sends
// it, from a multimedia timer callback, in the file's timing in virtual time; what comes back
// through the loopback plug, or what a far end sends meanwhile (--wire-in), is received through
// the input device.
#include <cstdio>
#include <fstream>
#include <memory>

#include "commands.h"
#include "options.h"
#include "report.h"
#include "session.h"
#include "smf.h"

namespace oxal::cli {

namespace {

struct PlayArguments {
    MachineArguments machine;
    std::string file;
    bool loopback = false, null = false, keepRealTime = false;
    std::string wireOut, record, wireLog, trace, wireIn;
};

int RunPlay(const PlayArguments& a) {
    if (!a.record.empty() && a.wireIn.empty() && (!a.wireOut.empty() || a.null)) {
        Complain(std::string("--record: nothing is received with ") +
                 (a.null ? "--null" : "--wire-out") + " unless --wire-in sends it");
        return 2;
    }
    smf::ReadResult song = smf::Load(a.file);
    if (!song.song) {
        Complain(a.file + ": " + song.error);
        return 2;
    }
    Incoming incoming;
    if (!a.wireIn.empty()) {
        std::string e = ReadIncoming(a.wireIn, smf::kMaxFileBytes, incoming);
        if (!e.empty()) {
            Complain(a.wireIn + ": " + e);
            return 2;
        }
    }
    run::Settings settings;
    if (!CheckMachineArguments(a.machine, settings)) return 2;
    // With --wire-in the far end is a device that sends: what the PC sends goes to it (to a
    // file with --wire-out), what it sends is received.
    settings.farEnd = !a.wireOut.empty()            ? run::FarEnd::WireOut
                      : a.null || !a.wireIn.empty() ? run::FarEnd::Null
                                                    : run::FarEnd::Loopback;
    bool loopback = settings.farEnd == run::FarEnd::Loopback;
    Coverage coverage{true, loopback || !a.wireIn.empty(), loopback};
    settings.input = coverage.receiving;
    settings.wireOut = a.wireOut;
    settings.wireLog = a.wireLog;
    settings.trace = a.trace;
    if (!a.machine.quiet && !a.machine.json) settings.progressLabel = "oxal play " + a.file;

    // The recording's file is created before the run, so that a path that cannot be written
    // stops the command before anything is played.
    std::ofstream record;
    if (!a.record.empty()) {
        record.open(a.record, std::ios::binary | std::ios::trunc);
        if (!record) {
            Complain("--record " + a.record + ": cannot create the file");
            return 2;
        }
    }
    auto removeRecord = [&] {
        if (!a.record.empty()) {
            record.close();
            std::error_code ec;
            std::filesystem::remove(a.record, ec);
        }
    };

    std::string error;
    bool badInput = false;
    auto session = run::Session::Start(settings, error, badInput);
    if (!session) {
        removeRecord();
        Complain(error);
        return badInput ? 2 : 1;
    }
    Recording recording(a.keepRealTime);
    if (!a.record.empty())
        session->onMessage = [&recording](const run::Received& m) { recording.add(m); };
    session->play(*song.song, a.wireIn.empty() ? nullptr : &incoming);
    std::string finishError = session->finish();
    const run::Figures& f = session->figures();
    if (!a.record.empty()) {
        std::vector<uint8_t> bytes = recording.finish();
        record.write(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<std::streamsize>(bytes.size()));
        record.close();
        if (!record && finishError.empty()) finishError = "--record " + a.record + ": cannot write";
    }
    const smf::Song& s = *song.song;
    // The far end: the plug, nothing, a file that takes what is sent, and a device that sends.
    std::string wire = a.wireIn.empty()    ? FarEndName(settings.farEnd)
                       : a.wireOut.empty() ? "wire-in"
                                           : "wire-in, wire-out";
    if (a.machine.json) {
        std::printf(
            "{\"command\":\"play\",\"file\":%s,\"format\":%u,\"tracks\":%u,\"events\":%zu,"
            "\"duration_seconds\":%.6f,\"mode\":\"%s\",\"port\":%d,\"baud\":%u,"
            "\"wire\":\"%s\",%s%s%s}\n",
            Json(a.file).c_str(), s.format, s.trackCount, s.events.size(),
            static_cast<double>(s.duration()) / 1e9, ModeName(settings.mode), session->comPort(),
            session->baud(), wire.c_str(), a.wireIn.empty() ? "" : "\"wire_in\":",
            a.wireIn.empty() ? "" : (Json(a.wireIn) + ",").c_str(),
            JsonFigures(f, coverage).c_str());
    } else {
        std::printf("%s: format %u, %u track%s, %zu events, %s\n", a.file.c_str(), s.format,
                    s.trackCount, s.trackCount == 1 ? "" : "s", s.events.size(),
                    Seconds(s.duration()).c_str());
        std::printf("played     on COM%d at %u baud, Windows 3.1 in %s mode, wire: %s\n",
                    session->comPort(), session->baud(), ModeName(settings.mode), wire.c_str());
        PrintFigures(f, coverage);
        std::printf("time       %s of virtual time\n", Seconds(f.virtualTime).c_str());
    }
    if (!finishError.empty()) {
        Complain(finishError);
        return 1;
    }
    return 0;
}

void RegisterPlay(CLI::App& app, Context& context) {
    auto a = std::make_shared<PlayArguments>();
    CLI::App* cmd = app.add_subcommand(
        "play", "Play a standard MIDI file through the output device, as a sequencer would");
    cmd->add_option("file", a->file, "Standard MIDI file (format 0 or 1)")->required();
    AddMachineOptions(cmd, a->machine, "enhanced");
    auto* loop = cmd->add_flag("--loopback", a->loopback,
                               "A loopback plug on the port: what is sent is received back "
                               "through the input device (the default)");
    auto* out = cmd->add_option("--wire-out", a->wireOut,
                                "Nothing on the port; write the raw bytes sent to FILE");
    auto* null = cmd->add_flag("--null", a->null, "Nothing on the port");
    loop->excludes(out, null);
    out->excludes(null);
    auto* wireIn = cmd->add_option(
        "--wire-in", a->wireIn,
        "What the far end sends while the file plays: a file --wire-log wrote (its RX lines at "
        "their times) or raw bytes (back to back from the start); received through the input "
        "device");
    wireIn->excludes(loop);
    auto* rec = cmd->add_option("--record", a->record,
                                "Save what was received as a standard MIDI file (format 0)");
    // A recording needs something received: the loopback plug's or the far end's (checked in
    // RunPlay, since --wire-in may come with --wire-out or --null).
    (void)rec;
    cmd->add_flag("--keep-real-time", a->keepRealTime,
                  "Keep clock, start, continue and stop in the recording, as F7 escape events "
                  "(some MIDI file readers refuse such files)");
    cmd->add_option("--wire-log", a->wireLog,
                    "Write every byte on the line with its time and direction to FILE");
    cmd->add_option("--trace", a->trace,
                    "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                    "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunPlay(*a); });
}

const CommandRegistration registration{"play", 20, RegisterPlay};

}  // namespace

}  // namespace oxal::cli
