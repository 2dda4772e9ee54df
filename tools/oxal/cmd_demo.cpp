// oxal demo: a built-in piece played through the output device into a loopback plug and
// received back through the input device, in enhanced mode and then in standard mode.
#include <cstdio>
#include <filesystem>
#include <string>
#include <strings.h>
#include <memory>

#include "commands.h"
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

// Four bars at 120 beats a minute: General MIDI System On, programs and controllers, a
// sequencer's Start, clocks at 24 a quarter note and Stop, drums, bass, chords and a tune with
// pitch bend and pressure, and a bulk dump of 4 KB in the second bar, during which the notes
// and clocks wait their turn on the wire.
std::vector<smf::Recorded> DemoPiece() {
    std::vector<smf::Recorded> p;
    auto at = [&p](uint32_t ms, std::vector<uint8_t> bytes, bool longData = false) {
        p.push_back({ms, std::move(bytes), longData});
    };
    constexpr uint32_t kBeat = 500;
    constexpr uint32_t kBars = 4;
    at(0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}, true);  // GM System On
    at(100, {0xC0, 0x00});                              // piano
    at(100, {0xC1, 0x21});                              // finger bass
    at(100, {0xC2, 0x30});                              // strings
    at(101, {0xB0, 0x07, 0x64});
    at(101, {0xB0, 0x0A, 0x40});
    at(101, {0xB1, 0x07, 0x70});
    at(101, {0xB2, 0x07, 0x50});
    at(101, {0xB2, 0x5B, 0x30});
    at(101, {0xB9, 0x07, 0x7F});
    const uint32_t start = 200;
    const uint32_t end = start + kBars * 4 * kBeat;
    at(start, {0xFA});
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> notes;
    const uint8_t chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    const uint8_t roots[4] = {36, 33, 29, 31};
    const uint8_t tune[16] = {72, 74, 76, 79, 76, 74, 72, 69, 72, 76, 77, 76, 74, 71, 67, 71};
    for (uint32_t bar = 0; bar < kBars; ++bar) {
        uint32_t b0 = start + bar * 4 * kBeat;
        for (uint8_t n : chords[bar]) {
            at(b0, {0x92, n, 0x50});
            at(b0 + 4 * kBeat - 10, {0x82, n, 0x40});
        }
        for (uint32_t beat = 0; beat < 4; ++beat) {
            uint32_t t = b0 + beat * kBeat;
            at(t, {0x91, roots[bar], 0x60});
            at(t + kBeat - 20, {0x81, roots[bar], 0x40});
            at(t, {0x99, static_cast<uint8_t>(beat % 2 ? 38 : 36), 0x70});  // snare, kick
            at(t + 50, {0x89, static_cast<uint8_t>(beat % 2 ? 38 : 36), 0x00});
            for (uint32_t half = 0; half < 2; ++half) {
                uint32_t e = t + half * kBeat / 2;
                uint8_t n = tune[(bar * 8 + beat * 2 + half) % 16];
                at(e, {0x99, 42, 0x50});  // closed hi-hat
                at(e + 30, {0x89, 42, 0x00});
                at(e, {0x90, n, 0x64});
                at(e + kBeat / 2 - 15, {0x80, n, 0x40});
                at(e + 60, {0xD0, static_cast<uint8_t>(0x30 + half * 0x20)});
            }
            at(t + 100, {0xE0, 0x00, static_cast<uint8_t>(beat == 3 ? 0x48 : 0x40)});
            at(t + 120, {0xB0, 0x01, static_cast<uint8_t>(beat * 0x10)});
        }
    }
    // 24 clocks a quarter note: one every 20.833 ms, to the millisecond.
    for (uint32_t k = 0; k * kBeat < (end - start) * 24; k += 1) {
        uint32_t t = start + (k * kBeat + 12) / 24;
        if (t >= end) break;
        at(t, {0xF8});
    }
    at(end, {0xFC});
    for (uint8_t c : {0x80, 0x81, 0x82, 0x89})
        at(end + 10, {static_cast<uint8_t>(0xB0 | (c & 0x0F)), 0x7B, 0x00});  // all notes off
    // A bulk dump for the non-commercial manufacturer id: 4096 bytes of data.
    std::vector<uint8_t> dump = {0xF0, 0x7D, 0x01};
    for (unsigned i = 0; i < 4096; ++i)
        dump.push_back(static_cast<uint8_t>((i * 7 + i / 128) & 0x7F));
    dump.push_back(0xF7);
    at(start + 4 * kBeat, std::move(dump), true);
    std::stable_sort(p.begin(), p.end(), [](const smf::Recorded& a, const smf::Recorded& b) {
        return a.milliseconds < b.milliseconds;
    });
    return p;
}

struct ModeRun {
    bool ran = false;
    std::string error;
    run::Figures figures;
    int port = 0;
    uint32_t baud = 0;
};

ModeRun RunOne(WindowsMode mode, const std::filesystem::path& windir,
               const std::vector<run::Item>& items, bool progress) {
    ModeRun r;
    run::Settings settings;
    settings.mode = mode;
    settings.windir = windir;
    settings.farEnd = run::FarEnd::Loopback;
    if (progress) settings.progressLabel = std::string("oxal demo, ") + ModeName(mode) + " mode";
    bool badInput = false;
    auto session = run::Session::Start(settings, r.error, badInput);
    if (!session) return r;
    session->play(items);
    std::string e = session->finish();
    if (!e.empty()) r.error = e;
    r.figures = session->figures();
    r.port = session->comPort();
    r.baud = session->baud();
    r.ran = true;
    return r;
}

// Whether SYSTEM.INI's [386Enh] section has a device= line that loads OXALVXD: without it
// enhanced mode has no virtual device to keep what arrives, and loses bytes as standard mode does.
bool LoadsVirtualDevice(const std::filesystem::path& windir) {
    win16::DosFileSystem files(windir);
    win16::Profiles profiles(files);
    for (const std::string& device : profiles.values("386Enh", "device", "SYSTEM.INI")) {
        std::string name = device.substr(device.find_last_of("\\/:") + 1);
        if (strcasecmp(name.c_str(), "oxalvxd.386") == 0) return true;
    }
    return false;
}

std::string Count(uint64_t v) {
    return std::to_string(v);
}

int RunDemo(const DemoArguments& a) {
    CatchStopSignals();
    auto windir = ResolveWindowsDirectory(a.windir);
    if (!windir) return 2;
    std::vector<uint8_t> file = smf::WriteFormat0(DemoPiece());
    smf::ReadResult song = smf::Parse(file);
    if (!song.song) {
        Complain("the built-in piece does not read back: " + song.error);
        return 1;
    }
    std::vector<run::Item> items = run::ItemsOf(*song.song);
    bool progress = !a.quiet && !a.json;
    ModeRun enhanced = RunOne(WindowsMode::Enhanced, *windir, items, progress);
    if (StopSignal()) return Stopped(false);
    ModeRun standard = RunOne(WindowsMode::Standard, *windir, items, progress);
    if (StopSignal()) return Stopped(false);
    if (!enhanced.ran && !standard.ran) {
        // Nothing ran: the reason, not a table of zeros. Both runs fail alike when the windows
        // directory is at fault; a reason of its own for standard mode is said as well.
        Complain(enhanced.error);
        if (standard.error != enhanced.error) Complain("standard mode: " + standard.error);
        return 1;
    }
    bool ok = enhanced.ran && enhanced.error.empty() && enhanced.figures.bytesLost == 0 &&
              enhanced.figures.identical;

    if (a.json) {
        std::printf("{\"command\":\"demo\",\"piece_seconds\":%.3f,\"messages\":%zu",
                    static_cast<double>(song.song->duration()) / 1e9, items.size());
        for (const ModeRun* r : {&enhanced, &standard}) {
            std::printf(",\"%s\":{", r == &enhanced ? "enhanced" : "standard");
            if (r->ran)
                std::printf("\"port\":%d,\"baud\":%u,%s", r->port, r->baud,
                            JsonFigures(r->figures, true).c_str());
            if (!r->error.empty())
                std::printf("%s\"error\":%s", r->ran ? "," : "", Json(r->error).c_str());
            std::printf("}");
        }
        std::printf(",\"lossless\":%s}\n", ok ? "true" : "false");
        return ok ? 0 : 1;
    }

    const ModeRun& any = enhanced.ran ? enhanced : standard;
    std::printf(
        "oxal demo: a %.1f s piece of %zu messages (notes, programs, controllers, clocks,\n"
        "GM System On, a 4 KB bulk dump) through OXALMID into a loopback plug on COM%d\n"
        "at %u baud, and back through the input device\n\n",
        static_cast<double>(song.song->duration()) / 1e9, items.size(), any.port, any.baud);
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
    row("UART overruns", [](const run::Figures& f) { return Count(f.overruns); });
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
    if (!ok && !LoadsVirtualDevice(*windir))
        std::printf(
            "SYSTEM.INI in %s loads no oxalvxd.386 in its [386Enh] section, so enhanced "
            "mode ran without OXALVXD: add the line device=oxalvxd.386 there.\n",
            windir->string().c_str());
    return ok ? 0 : 1;
}

}  // namespace

void RegisterDemo(CLI::App& app, Context& context) {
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
