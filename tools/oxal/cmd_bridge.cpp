// oxal bridge: the simulated PC as a JACK client. A Windows application on it opens OXALMID's
// output and input devices; what JACK programs send to its input port goes out through the
// driver onto the serial line, and what the driver receives comes out of its output port. The
// machine runs in real time, paced to the host's clock.
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "apps/bridge_app.h"
#include "bridge_clock.h"
#include "commands.h"
#include "far_end_options.h"
#include "jack_client.h"
#include "options.h"
#include "report.h"
#include "output_file.h"
#include "real_time.h"
#include "session.h"
#include "stop.h"

namespace oxal::cli {

namespace {

using bridge::HostNow;
using pc::kMillisecond;
using pc::Nanoseconds;

// How far virtual time may run ahead of the host's clock: enough for the machine to reach a
// delivery before the JACK period that carries it begins.
constexpr Nanoseconds kLead = 300 * pc::kMicrosecond;
// At the end the line runs on this long after the last message, so that the notes off arrive
// (well past the enhanced-mode device's 40 ms hold-off).
constexpr Nanoseconds kQuiet = 200 * kMillisecond;
// And the output port gets this long to hand on what came back.
constexpr uint64_t kDrain = 200 * kMillisecond;

// JACK's threads inherit the signal mask of the thread that opens the client: with the stop
// signals blocked there, they reach the machine's thread, whose wait they interrupt.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

struct BridgeArguments {
    MachineArguments machine;
    FarEndArguments far;
    bool loopback = false, null = false;
    std::string wireOut, wireLog, trace;
    std::string name = "oxal";
    std::string server;
    std::vector<std::string> connect;
    double duration = 0;
    std::string sysexPiece;
};

enum class Ending { Duration, Signal, ServerGone, FarEndGone };

const char* Plural(uint64_t n) {
    return n == 1 ? "" : "s";
}

// ,"far_end":"/dev/pts/4","pacing_us":{...}: a real far end in the JSON report.
std::string JsonPacing(const host::FarEnd& end, const run::Pacing& p) {
    char b[256];
    std::snprintf(b, sizeof b,
                  ",\"pacing_us\":{\"bytes\":%llu,\"median\":%.3f,\"p99\":%.3f,\"max\":%.3f,"
                  "\"stalls\":%llu}",
                  static_cast<unsigned long long>(p.bytes), static_cast<double>(p.median) / 1000.0,
                  static_cast<double>(p.p99) / 1000.0, static_cast<double>(p.max) / 1000.0,
                  static_cast<unsigned long long>(p.slips));
    return ",\"far_end\":" + Json(end.name()) + b;
}

std::string Hz(uint32_t rate) {
    return std::to_string(rate) + " Hz";
}

// The run's clock: the bridge's own pacing for the far ends inside the machine (the plug,
// nothing, a file), the real line's against a real far end, whose bytes it moves meanwhile.
class Clock {
public:
    Clock(Machine& machine, run::RealTimeLine* line, bridge::JackLink& link)
        : machine_(machine), pace_(machine, kLead), line_(line), link_(link) {
        // The clocks are tied now, when the bridge starts.
        if (line_) line_->start();
    }
    Nanoseconds virtualAt(uint64_t host) const {
        return line_ ? line_->virtualOf(host) : pace_.virtualAt(host);
    }
    uint64_t hostAt(Nanoseconds time) const {
        return line_ ? line_->hostOf(time) : pace_.hostAt(time);
    }
    bool farEndGone() const { return line_ && line_->gone(); }
    // One turn: the machine runs towards `due` as the host clock allows, and the turn ends early
    // when JACK input comes, the server goes, `hostLimit` passes or (unless `ending`) a signal.
    void turn(Nanoseconds due, uint64_t hostLimit, bool ending) {
        if (!line_) {
            pace_.turn(due, [&](uint64_t deadline) { link_.wait(std::min(deadline, hostLimit)); });
            return;
        }
        Nanoseconds now = machine_.now();
        Nanoseconds step = due == UINT64_MAX ? kMillisecond
                           : due > now       ? std::min(due - now, kMillisecond)
                                             : 1;
        line_->runFor(step, [&] {
            return link_.receiving() || link_.gone() || HostNow() >= hostLimit ||
                   (!ending && StopSignal());
        });
    }

private:
    Machine& machine_;
    bridge::HostPacing pace_;
    run::RealTimeLine* line_;
    bridge::JackLink& link_;
};

int RunBridge(const BridgeArguments& a) {
    run::Settings settings;
    if (!CheckMachineArguments(a.machine, settings)) return 2;
    settings.farEnd = a.far.given()        ? run::FarEnd::Real
                      : !a.wireOut.empty() ? run::FarEnd::WireOut
                      : a.null             ? run::FarEnd::Null
                                           : run::FarEnd::Loopback;
    // The bridge's own application opens the devices.
    settings.input = false;
    settings.output = false;
    // Written so that "nan" fails it too.
    if (!(a.duration >= 0 && a.duration <= 7 * 24 * 3600.0)) {
        char given[32];
        std::snprintf(given, sizeof given, "%g", a.duration);
        Complain(std::string("--duration ") + given +
                 ": not a number of seconds (0 or more, at most a week)");
        return 2;
    }
    size_t piece = bridge::Application::kDefaultSysexPiece;
    if (!a.sysexPiece.empty()) {
        char* end = nullptr;
        unsigned long n = std::strtoul(a.sysexPiece.c_str(), &end, 10);
        if (!end || *end || a.sysexPiece[0] == '-' || n > 65536) {
            Complain("--sysex-piece " + a.sysexPiece +
                     ": not a number of bytes (0 for whole messages, at most 65536)");
            return 2;
        }
        piece = n;
    }

    // Every output is made now, beside its target, and put in place when the bridge ends: by a
    // signal (its usual end), at the end of --duration, or when the server goes away.
    OutputFiles outputs;
    for (auto [option, target, to] :
         {std::tuple<const char*, const std::string&, std::filesystem::path&>{
              "--wire-out", a.wireOut, settings.wireOut},
          {"--wire-log", a.wireLog, settings.wireLog},
          {"--trace", a.trace, settings.trace}}) {
        if (target.empty()) continue;
        std::string e = outputs.add(option, target, to);
        if (!e.empty()) {
            Complain(e);
            return 2;
        }
        if (target == "-") KeepStandardOutputForData();
    }

    CatchStopSignals();
    std::unique_ptr<bridge::JackLink> link;
    {
        StopSignalsBlocked blocked;
        bridge::JackLink::Options options;
        options.clientName = a.name;
        options.serverName = a.server;
        std::string error;
        bridge::JackLink::Failure failure;
        link = bridge::JackLink::Open(options, error, failure);
        if (!link) {
            Complain(error);
            return failure == bridge::JackLink::Failure::NoServer ? 2 : 1;
        }
    }

    // A real far end: opened before the machine boots, its other side waited for after.
    std::unique_ptr<host::FarEnd> farEnd;
    if (a.far.given()) {
        int status = 0;
        farEnd = OpenFarEnd(a.far, status);
        if (!farEnd) return status;
        settings.real = farEnd.get();
    }

    std::string error;
    bool badInput = false;
    auto session = run::Session::Start(settings, error, badInput);
    if (!session) {
        // A signal while an output that is a named pipe waited for its reader.
        if (StopSignal()) return Stopped(true);
        Complain(outputs.explain(error));
        return badInput ? 2 : 1;
    }
    if (farEnd) {
        int status = 0;
        if (!WaitForFarEnd(*farEnd, a.machine.quiet || a.machine.json, status)) {
            session->finish();
            return status;
        }
    }
    Machine& m = session->machine();
    bridge::Application app;
    error = app.open(m, piece);
    std::vector<std::string> connected;
    int status = 0;
    if (error.empty()) {
        // The process thread starts here and must leave the stop signals to this thread as the
        // others do; and a signal meanwhile waits, rather than breaking a request to the server
        // off (a Ctrl-C is then a stop, not a failure to activate or to connect).
        StopSignalsBlocked blocked;
        error = link->activate();
        for (size_t i = 0; error.empty() && i < a.connect.size(); ++i) {
            error = link->connect(a.connect[i], connected);
            if (!error.empty()) status = 2;
        }
    }
    if (!error.empty()) {
        app.close();
        session->finish();
        Complain(error);
        return status ? status : 1;
    }

    uint32_t rate = link->sampleRate(), frames = link->bufferSize();
    if (!a.machine.quiet && !a.machine.json) {
        std::printf("oxal bridge: JACK client %s on server \"%s\", %s, %u frames a period\n",
                    link->clientName().c_str(), link->serverName().c_str(), Hz(rate).c_str(),
                    frames);
        std::printf("ports      %s -> OXALMID output, %s <- OXALMID input\n",
                    link->inputPortName().c_str(), link->outputPortName().c_str());
        std::printf(
            "line       COM%d at %u baud, Windows 3.1 in %s mode, wire: %s\n", session->comPort(),
            session->baud(), ModeName(settings.mode),
            farEnd ? (FarEndText(*farEnd) + " (" + session->lineFormat().text() + ", real time)")
                         .c_str()
                   : FarEndName(settings.farEnd));
        for (const std::string& c : connected) std::printf("connected  %s\n", c.c_str());
        std::printf("%s\n", a.duration > 0 ? "Runs for the given duration; Ctrl-C ends it sooner."
                                           : "Ctrl-C ends it.");
        std::fflush(stdout);
    }

    Clock clock(m, session->realTime(), *link);
    uint64_t hostStart = HostNow();
    uint64_t hostEnd =
        a.duration > 0 ? hostStart + static_cast<uint64_t>(a.duration * 1e9) : UINT64_MAX;
    auto forward = [&] {
        for (bridge::Delivered& d : app.takeDelivered())
            if (!link->gone()) link->send(clock.hostAt(d.time), d.bytes);
        app.service();
        link->flush();
    };

    Ending ending = Ending::Duration;
    bridge::JackEvent event;
    for (;;) {
        if (StopSignal()) {
            ending = Ending::Signal;
            break;
        }
        if (link->gone()) {
            ending = Ending::ServerGone;
            break;
        }
        if (clock.farEndGone()) {
            ending = Ending::FarEndGone;
            break;
        }
        if (HostNow() >= hostEnd) break;
        while (link->receive(event))
            app.post(clock.virtualAt(event.hostTime), event.bytes.data(), event.bytes.size());
        Nanoseconds due = app.send();
        forward();
        clock.turn(due, hostEnd, false);
    }

    // The end: no more input from JACK; notes off, the line quiet, the devices closed.
    while (link->receive(event)) {
    }
    if (auto* line = session->realTime()) line->stopReading();
    app.silence();
    Nanoseconds lastSent = m.now();
    while (!clock.farEndGone()) {
        Nanoseconds due = app.send();
        forward();
        // On a slow line the characters still in the UART take longer than the quiet wait: the
        // wait starts when they are out.
        if (!app.idle() || session->transmitting()) {
            lastSent = m.now();
        } else if (m.now() >= lastSent + kQuiet) {
            break;
        }
        clock.turn(app.idle() ? lastSent + kQuiet : due, UINT64_MAX, true);
        while (link->receive(event)) {
        }
    }
    app.close();
    forward();
    for (uint64_t until = HostNow() + kDrain;
         link->sending() && !link->gone() && HostNow() < until;)
        link->wait(std::min(until, HostNow() + kMillisecond));
    // Lets what the PC sent leave for a real far end, and puts the line back.
    std::string finishError = session->finish();
    std::string farEndFailure = session->farEndFailure();
    run::Pacing pacing = session->pacing();
    if (farEnd) farEnd->close();
    if (finishError.empty())
        finishError = outputs.commit();
    else
        finishError = outputs.explain(finishError);
    bool gone = link->gone();
    std::string goneReason = link->goneReason();
    const bridge::ApplicationFigures& f = app.figures();
    uint64_t dropped = link->droppedIn() + f.droppedEvents;
    std::string client = link->clientName(), server = link->serverName(),
                inPort = link->inputPortName(), outPort = link->outputPortName();
    link.reset();

    // What ended it badly, as one line: in the JSON object too, which stays the only one.
    std::string failure = gone ? "the JACK server went away" +
                                     (goneReason.empty() ? std::string() : " (" + goneReason + ")")
                          : !farEndFailure.empty() ? farEndFailure
                                                   : finishError;
    double seconds = static_cast<double>(HostNow() - hostStart) / 1e9;
    std::string how = ending == Ending::Signal       ? std::string("by ") + StopSignalName()
                      : ending == Ending::ServerGone ? "when the JACK server went away"
                      : ending == Ending::FarEndGone ? "when the far end went away"
                                                     : "at the end of --duration";
    if (a.machine.json) {
        std::printf(
            "{\"command\":\"bridge\",\"client\":%s,\"server\":%s,\"midi_in\":%s,"
            "\"midi_out\":%s,\"mode\":\"%s\",\"port\":%d,\"baud\":%u,\"wire\":\"%s\","
            "\"sample_rate\":%u,\"period_frames\":%u,\"messages_out\":%llu,\"bytes_out\":%llu,"
            "\"messages_in\":%llu,\"bytes_in\":%llu,\"errors_in\":%llu,\"dropped\":%llu,"
            "\"notes_silenced\":%llu,\"pedals_released\":%llu,\"channels_silenced\":%llu,"
            "\"seconds\":%.3f,\"ended\":%s%s%s}\n",
            Json(client).c_str(), Json(server).c_str(), Json(inPort).c_str(), Json(outPort).c_str(),
            ModeName(settings.mode), session->comPort(), session->baud(),
            farEnd ? FarEndKind(*farEnd) : FarEndName(settings.farEnd), rate, frames,
            static_cast<unsigned long long>(f.messagesOut),
            static_cast<unsigned long long>(f.bytesOut),
            static_cast<unsigned long long>(f.messagesIn),
            static_cast<unsigned long long>(f.bytesIn), static_cast<unsigned long long>(f.errorsIn),
            static_cast<unsigned long long>(dropped),
            static_cast<unsigned long long>(f.notesSilenced),
            static_cast<unsigned long long>(f.pedalsReleased),
            static_cast<unsigned long long>(f.channelsSilenced), seconds, Json(how).c_str(),
            farEnd ? JsonPacing(*farEnd, pacing).c_str() : "", JsonError(failure).c_str());
    } else if (!a.machine.quiet) {
        std::printf("sent       %llu messages, %llu bytes through the output device\n",
                    static_cast<unsigned long long>(f.messagesOut),
                    static_cast<unsigned long long>(f.bytesOut));
        std::printf("received   %llu messages, %llu bytes, %llu errors through the input device\n",
                    static_cast<unsigned long long>(f.messagesIn),
                    static_cast<unsigned long long>(f.bytesIn),
                    static_cast<unsigned long long>(f.errorsIn));
        if (dropped)
            std::printf("dropped    %llu JACK events: the machine fell behind\n",
                        static_cast<unsigned long long>(dropped));
        if (pacing.bytes)
            std::printf(
                "pacing     %llu bytes written %s after their stop bits at the median, 99 %% "
                "within %s, at most %s\n",
                static_cast<unsigned long long>(pacing.bytes), Microseconds(pacing.median).c_str(),
                Microseconds(pacing.p99).c_str(), Microseconds(pacing.max).c_str());
        std::printf("ended      %s after %.1f s", how.c_str(), seconds);
        if (f.channelsSilenced)
            std::printf(
                ": Note Off sent for %llu note%s still sounding, %llu pedal%s let go, "
                "All Notes Off on %llu channel%s",
                static_cast<unsigned long long>(f.notesSilenced), Plural(f.notesSilenced),
                static_cast<unsigned long long>(f.pedalsReleased), Plural(f.pedalsReleased),
                static_cast<unsigned long long>(f.channelsSilenced), Plural(f.channelsSilenced));
        std::printf("\n");
    }
    if (!failure.empty()) {
        ComplainBesideReport(failure);
        return 1;
    }
    if (ending == Ending::Signal) return StopExitStatus();
    return 0;
}

}  // namespace

void RegisterBridge(CLI::App& app, Context& context) {
    auto a = std::make_shared<BridgeArguments>();
    CLI::App* cmd = app.add_subcommand(
        "bridge",
        "Run the PC in real time as a JACK client: JACK MIDI through OXALMID onto the line, "
        "and what the line brings back to JACK");
    AddMachineOptions(cmd, a->machine, "enhanced");
    cmd->get_option("--quiet")->description("Print nothing but errors: no banner, no summary");
    auto* loop = cmd->add_flag("--loopback", a->loopback,
                               "A loopback plug on the port: what is sent comes back to JACK "
                               "(the default)");
    auto* out = AddFileOption(cmd, "--wire-out", a->wireOut,
                              "Nothing on the port; write the raw bytes sent to FILE");
    auto* null = cmd->add_flag("--null", a->null, "Nothing on the port");
    loop->excludes(out, null);
    out->excludes(null);
    AddFarEndOptions(cmd, a->far, {loop, out, null});
    AddFileOption(cmd, "--wire-log", a->wireLog,
                  "Write every byte on the line with its time and direction to FILE");
    AddFileOption(cmd, "--trace", a->trace,
                  "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                  "interrupt flag to FILE");
    cmd->add_option("--name", a->name, "JACK client name")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& v) { return v.empty() ? std::string("an empty name") : ""; }, ""))
        ->type_name("NAME");
    cmd->add_option("--server", a->server,
                    "JACK server to use (default: $JACK_DEFAULT_SERVER, or JACK's default)")
        ->check(CLI::Validator(
            [](std::string& v) { return v.empty() ? std::string("an empty name") : ""; }, ""))
        ->type_name("NAME");
    cmd->add_option("--connect", a->connect,
                    "Connect a JACK port on start: one that sends to midi_in, one that receives "
                    "from midi_out; a client name connects all its MIDI ports (repeatable)")
        ->type_name("PORT");
    cmd->add_option("--duration", a->duration, "End after this many seconds (default: Ctrl-C)")
        ->type_name("SECONDS");
    cmd->add_option("--sysex-piece", a->sysexPiece,
                    "Bytes of a SysEx per long message (default 1: the driver takes what arrives "
                    "between pieces; 0: each SysEx whole, as most Windows programs send it)")
        ->check(CLI::Validator(
            [](std::string& v) { return v.empty() ? std::string("an empty value") : ""; }, ""))
        ->type_name("N");
    cmd->callback([a, &context] { context.exitCode = RunBridge(*a); });
}

}  // namespace oxal::cli
