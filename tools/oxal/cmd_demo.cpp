// oxal demo: a built-in piece played through the output device into a loopback plug and
// received back through the input device, in enhanced mode and then in standard mode.
#include <cstdio>
#include <filesystem>
#include <string>
#include <strings.h>
#include <memory>

#include "boot.h"
#include "commands.h"
#include "demo_piece.h"
#include "options.h"
#include "report.h"
#include "session.h"
#include "smf.h"
#include "stop.h"
#include "win16/profile.h"

namespace oxal::cli {

namespace {

struct DemoArguments {
    std::string windir;
    bool json = false;
    bool quiet = false;
};

// What one run leaves behind once its session is gone. With ran false, error holds why the session
// did not start and the other fields keep their defaults. With ran true, the figures are filled,
// yet error may still be set, because finishing the session can fail after the piece was played.
// Readers therefore test ran before using figures, and error separately.
struct ModeRun {
    bool ran = false;
    std::string error;
    run::Figures figures;
    int port = 0;
    uint32_t baud = 0;
    std::string note;  // why OXALVXD does not keep what arrives, in enhanced mode
};

// Starts a fresh session on a loopback plug, plays the whole song, finishes, and copies the
// results out before the session is destroyed on return. No state passes from one mode's run to
// the next, apart from the stop signal that RunDemo tests.
ModeRun RunOne(WindowsMode mode, const std::filesystem::path& windir, const smf::Song& song,
               bool progress) {
    ModeRun r;
    run::Settings settings;
    settings.mode = mode;
    settings.windir = windir;
    settings.farEnd = run::FarEnd::Loopback;
    if (progress) settings.progressLabel = std::string("oxal demo, ") + ModeName(mode) + " mode";
    bool badInput = false;
    auto session = run::Session::Start(settings, r.error, badInput);
    if (!session) return r;
    // comPort() counts from 1 and the lookup takes an index from 0, so COM1 is asked for as 0.
    r.note = VirtualDeviceNote(session->machine(), session->comPort() - 1);
    session->play(song);
    std::string e = session->finish();
    // An error from finish() does not void the run: the figures are still taken below and ran
    // becomes true, so the report can show both.
    if (!e.empty()) r.error = e;
    r.figures = session->figures();
    r.port = session->comPort();
    r.baud = session->baud();
    r.ran = true;
    return r;
}

// Gives a std::string, as the row helper in RunDemo calls c_str() on whatever a column function
// returns.
std::string Count(uint64_t v) {
    return std::to_string(v);
}

// Exit status: 2 when no windows directory is resolved, 1 when the piece cannot be parsed, neither
// mode starts or enhanced mode falls short, 0 when enhanced mode brought everything back. A stop
// signal takes its status from Stopped().
int RunDemo(const DemoArguments& a) {
    CatchStopSignals();
    auto windir = ResolveWindowsDirectory(a.windir);
    if (!windir) return 2;
    // The piece is written out as a file image and parsed again, so both runs play what the parser
    // yields, not the built-in form directly.
    std::vector<uint8_t> file = smf::WriteFormat0(DemoPiece());
    smf::ReadResult song = smf::Parse(file);
    if (!song.song) {
        Complain("the built-in piece does not read back: " + song.error);
        return 1;
    }
    size_t messages = song.song->events.size();
    bool progress = !a.quiet && !a.json;
    ModeRun enhanced = RunOne(WindowsMode::Enhanced, *windir, *song.song, progress);
    // Tested after each run: a signal during the first keeps the second from starting, and figures
    // from an interrupted run are not reported.
    if (StopSignal()) return Stopped(false);
    ModeRun standard = RunOne(WindowsMode::Standard, *windir, *song.song, progress);
    if (StopSignal()) return Stopped(false);
    if (!enhanced.ran && !standard.ran) {
        // Nothing ran: the reason, not a table of zeros. Both runs fail alike when the windows
        // directory is at fault; a reason of its own for standard mode is said as well.
        Complain(enhanced.error);
        if (standard.error != enhanced.error) Complain("standard mode: " + standard.error);
        return 1;
    }
    // Only enhanced mode decides the verdict. Standard mode may lose bytes, or not start at all,
    // and the command still exits with 0; its column is there for comparison.
    bool ok = enhanced.ran && enhanced.error.empty() && enhanced.figures.bytesLost == 0 &&
              enhanced.figures.identical;

    if (a.json) {
        std::printf("{\"command\":\"demo\",\"piece_seconds\":%.3f,\"messages\":%zu",
                    static_cast<double>(song.song->duration()) / 1e9, messages);
        // The loop tells the two runs apart by address, which is why it goes over pointers to the
        // originals; copies would make each key come out as "standard".
        for (const ModeRun* r : {&enhanced, &standard}) {
            std::printf(",\"%s\":{", r == &enhanced ? "enhanced" : "standard");
            if (r->ran)
                std::printf("\"port\":%d,\"baud\":%u,%s", r->port, r->baud,
                            JsonFigures(r->figures, Coverage{true, true, true}).c_str());
            // The comma is needed only when figures came before it: a run that never started gives
            // {"error":...}, one that failed at the end gives its figures, then the error.
            if (!r->error.empty())
                std::printf("%s\"error\":%s", r->ran ? "," : "", Json(r->error).c_str());
            std::printf("}");
        }
        std::printf(",\"lossless\":%s}\n", ok ? "true" : "false");
        return ok ? 0 : 1;
    }

    // The return above guarantees that at least one mode ran, so port and baud here come from a
    // real session even when enhanced mode did not start.
    const ModeRun& any = enhanced.ran ? enhanced : standard;
    std::printf(
        "oxal demo: a %.1f s piece of %zu messages (notes, programs, controllers, clocks,\n"
        "GM System On, a 4 KB bulk dump) through OXALMID into a loopback plug on COM%d\n"
        "at %u baud, and back through the input device\n\n",
        static_cast<double>(song.song->duration()) / 1e9, messages, any.port, any.baud);
    // One table line with both modes side by side. The column function is called only for a mode
    // that ran; the other gets a dash, so default zeros are not taken for measurements. The
    // temporary string behind c_str() lives until printf returns.
    auto row = [&](const char* name, auto value) {
        std::printf("%-24s %16s %16s\n", name, enhanced.ran ? value(enhanced.figures).c_str() : "-",
                    standard.ran ? value(standard.figures).c_str() : "-");
    };
    std::printf("%-24s %16s %16s\n", "", "enhanced mode", "standard mode");
    row("messages out", [](const run::Figures& f) { return Count(f.messagesOut); });
    row("bytes out", [](const run::Figures& f) { return Count(f.bytesOut); });
    row("messages in", [](const run::Figures& f) { return Count(f.messagesIn); });
    row("bytes in", [](const run::Figures& f) { return Count(f.bytesIn); });
    row("bytes lost", [](const run::Figures& f) { return Count(f.bytesLost); });
    row("  overrun in the UART", [](const run::Figures& f) { return Count(f.lostUartOverrun); });
    row("  lost in the ring", [](const run::Figures& f) { return Count(f.lostRing); });
    row("  no input buffer", [](const run::Figures& f) { return Count(f.lostNoBuffer); });
    row("  other reasons", [](const run::Figures& f) { return Count(f.lostOther); });
    row("discarded (MIDI rules)", [](const run::Figures& f) { return Count(f.bytesDiscarded); });
    row("wire utilisation", [](const run::Figures& f) { return Percent(f.txUtilisation); });
    row("receive latency, median",
        [](const run::Figures& f) { return Microseconds(f.latencyMedian); });
    row("receive latency, mean", [](const run::Figures& f) { return Microseconds(f.latencyMean); });
    row("receive latency, max", [](const run::Figures& f) { return Microseconds(f.latencyMax); });
    row("received = sent",
        [](const run::Figures& f) { return std::string(f.identical ? "yes" : "no"); });
    std::printf("\n%s\n", ok ? "Enhanced mode lost nothing."
                             : "Enhanced mode did not bring everything back.");
    for (const ModeRun* r : {&enhanced, &standard})
        if (!r->error.empty())
            ComplainBesideReport(std::string(r == &enhanced ? "enhanced" : "standard") +
                                 " mode: " + r->error);
    // The note explains missing bytes, so it is held back when enhanced mode lost nothing.
    if (!ok && !enhanced.note.empty()) std::printf("%s.\n", Printable(enhanced.note).c_str());
    return ok ? 0 : 1;
}

}  // namespace

void RegisterDemo(CLI::App& app, Context& context) {
    // The parser writes into these fields after this function has returned. The callback's copy of
    // the shared pointer keeps them alive until then; context is held by reference and must
    // outlive the parsing.
    auto a = std::make_shared<DemoArguments>();
    CLI::App* cmd = app.add_subcommand(
        "demo",
        "Play a built-in piece into a loopback plug and back, in enhanced and standard mode");
    AddWindirOption(cmd, a->windir);
    AddJsonFlag(cmd, a->json);
    cmd->add_flag("-q,--quiet", a->quiet, "No progress line");
    cmd->callback([a, &context] { context.exitCode = RunDemo(*a); });
}

}  // namespace oxal::cli
