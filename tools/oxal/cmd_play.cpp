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

namespace oxal::cli {

namespace {

struct PlayArguments {
    MachineArguments machine;
    std::string file;
    bool loopback = false, null = false;
    std::string wireOut, record, wireLog, trace;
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
    smf::ReadResult song = smf::Load(a.file);
    if (!song.song) {
        Complain(a.file + ": " + song.error);
        return 2;
    }
    run::Settings settings;
    if (!CheckMachineArguments(a.machine, settings)) return 2;
    settings.farEnd = !a.wireOut.empty() ? run::FarEnd::WireOut
                      : a.null           ? run::FarEnd::Null
                                         : run::FarEnd::Loopback;
    bool loopback = settings.farEnd == run::FarEnd::Loopback;
    settings.input = loopback;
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
    session->play(run::ItemsOf(*song.song));
    std::string finishError = session->finish();
    run::Figures f = session->figures();
    if (!a.record.empty()) {
        std::vector<uint8_t> bytes = smf::WriteFormat0(ToRecorded(session->messages()));
        record.write(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<std::streamsize>(bytes.size()));
        record.close();
        if (!record && finishError.empty()) finishError = "--record " + a.record + ": cannot write";
    }
    const smf::Song& s = *song.song;
    if (a.machine.json) {
        std::printf(
            "{\"command\":\"play\",\"file\":%s,\"format\":%u,\"tracks\":%u,\"events\":%zu,"
            "\"duration_seconds\":%.6f,\"mode\":\"%s\",\"port\":%d,\"baud\":%u,"
            "\"wire\":\"%s\",%s}\n",
            Json(a.file).c_str(), s.format, s.trackCount, s.events.size(),
            static_cast<double>(s.duration()) / 1e9, ModeName(settings.mode), session->comPort(),
            session->baud(), FarEndName(settings.farEnd), JsonFigures(f, loopback).c_str());
    } else {
        std::printf("%s: format %u, %u track%s, %zu events, %s\n", a.file.c_str(), s.format,
                    s.trackCount, s.trackCount == 1 ? "" : "s", s.events.size(),
                    Seconds(s.duration()).c_str());
        std::printf("played     on COM%d at %u baud, Windows 3.1 in %s mode, wire: %s\n",
                    session->comPort(), session->baud(), ModeName(settings.mode),
                    FarEndName(settings.farEnd));
        PrintFigures(f, loopback);
        std::printf("time       %s of virtual time\n", Seconds(f.virtualTime).c_str());
    }
    if (!finishError.empty()) {
        Complain(finishError);
        return 1;
    }
    return 0;
}

}  // namespace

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
    auto* rec = cmd->add_option("--record", a->record,
                                "Save what was received as a standard MIDI file (format 0)");
    rec->excludes(out, null);
    cmd->add_option("--wire-log", a->wireLog,
                    "Write every byte on the line with its time and direction to FILE");
    cmd->add_option("--trace", a->trace,
                    "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                    "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunPlay(*a); });
}

}  // namespace oxal::cli
