// How the command prints a run's figures, as text and as JSON members.
#pragma once
#include <string>

#include "session.h"

namespace oxal::cli {

std::string Microseconds(pc::Nanoseconds ns);  // "35.2 us", or "1107.8 ms" from 10 ms
std::string Seconds(pc::Nanoseconds ns);       // "12.345 s"
std::string Percent(double share);             // "45.3 %"
const char* ModeName(WindowsMode mode);
const char* FarEndName(run::FarEnd end);

// "sent", "received", "latency", "wire" and "identical" lines for one run.
void PrintFigures(const run::Figures& f, bool loopback);
// The same as JSON members, without braces: "\"messages_out\":1,...".
std::string JsonFigures(const run::Figures& f, bool loopback);

const char* EndingName(run::Ending ending);  // "done", "stopped", "gone"
// A run against a real far end: what it received (when input was open), how late the bytes
// left against their times, and how it ended unless it was done.
void PrintRealTime(run::Ending ending, const run::Pacing& p, const run::Figures& f, bool input,
                   const run::Session::Silenced& silenced = {});
// The same as JSON members after a comma: ",\"far_end\":...".
std::string JsonRealTime(const std::string& name, const std::string& format, run::Ending ending,
                         const run::Pacing& p, const run::Figures& f, bool input);

}  // namespace oxal::cli
