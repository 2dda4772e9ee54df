// How the command prints a run's figures, as text and as JSON members.
#pragma once
#include <filesystem>
#include <string>

#include "session.h"
#include "wire_log.h"

namespace oxal::cli {

std::string Microseconds(pc::Nanoseconds ns);  // "35.2 us", or "1107.8 ms" from 10 ms
std::string Seconds(pc::Nanoseconds ns);       // "12.345 s"
std::string Percent(double share);             // "45.3 %"
const char* ModeName(WindowsMode mode);
const char* FarEndName(run::FarEnd end);

// What a run's figures cover: what it sent, what it received, and whether the far end was the
// loopback plug (what came back is compared with what was sent).
struct Coverage {
    bool sending = true;
    bool receiving = false;
    bool loopback = false;
};

// "sent", "received", "lost", "latency", "wire" and "identical" lines for one run.
void PrintFigures(const run::Figures& f, Coverage c);
// The same as JSON members, without braces: "\"messages_out\":1,...".
std::string JsonFigures(const run::Figures& f, Coverage c);
// The "received" line's end and the "lost" line: "of 14 bytes on the line 0 lost, 1 discarded
// by the MIDI rules", and the causes of a loss, for the commands that print them.
std::string LossText(const run::Figures& f);
std::string LossCauses(const run::Figures& f);  // empty when nothing was lost

// Reads --wire-in's file, or standard input for "-"; answers "<name>: <error>", or empty.
std::string ReadIncomingArgument(const std::string& path, Incoming& out);

// What a recording keeps of the messages received, as a format 0 file: every message but the
// undefined status bytes the driver reports as errors and a SysEx that a loss broke, and
// real-time bytes (clock, start,
// continue, stop) only when asked, since a track can hold them only as F7 escape events and
// several readers refuse those.
class Recording {
public:
    explicit Recording(bool keepRealTime) : keepRealTime_(keepRealTime) {}
    void add(const run::Received& message);
    uint64_t events() const { return writer_.events(); }
    std::vector<uint8_t> finish() { return writer_.finish(); }
    // Writes the file to `to` (the temporary file beside the target); answers why it could
    // not ("No space left on device"), or empty.
    std::string write(const std::filesystem::path& to);

private:
    bool keepRealTime_;
    smf::Format0Writer writer_;
};

const char* EndingName(run::Ending ending);  // "done", "stopped", "gone"
// A run against a real far end: how late the bytes left against their times, and how it ended
// when a signal stopped it (what was sent to leave nothing sounding).
void PrintRealTime(run::Ending ending, const run::Pacing& p,
                   const run::Session::Silenced& silenced = {});
// The same as JSON members after a comma: ",\"far_end\":...".
std::string JsonRealTime(const std::string& name, const std::string& format, run::Ending ending,
                         const run::Pacing& p);

}  // namespace oxal::cli
