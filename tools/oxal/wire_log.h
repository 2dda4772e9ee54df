// Streams every character that crosses a serial line to a text file, one line each: the time its
// stop bit ended (microseconds of virtual time, to the nanosecond), the direction (TX from the PC,
// RX towards it) and the byte in hex.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pc/serial_line.h"

namespace oxal {

class WireLog {
public:
    WireLog() = default;
    ~WireLog();
    WireLog(const WireLog&) = delete;
    WireLog& operator=(const WireLog&) = delete;

    // Answers an error text, or empty.
    std::string open(const std::filesystem::path& path);
    // Inline: the session calls it for every character, written or not.
    void character(const pc::WireByte& w) {
        if (file_) [[unlikely]] {
            if (!failed_) write(w);
        }
    }
    // A comment line that marks when playing (or feeding) starts: --wire-in counts the times of
    // the RX lines after it from there.
    void start(pc::Nanoseconds time);
    // Flushes and closes; answers an error text, or empty.
    std::string close();

    static std::string Line(const pc::WireByte& w);
    // The first line of every log.
    static const char* Header();

private:
    void write(const pc::WireByte& w);
    std::FILE* file_ = nullptr;
    bool failed_ = false;
    int error_ = 0;
};

// What the far end sends: bytes back to back from the start of playing, or each byte with the
// time its stop bit ends, counted from the start of playing.
struct Incoming {
    std::vector<uint8_t> bytes;
    std::vector<pc::Nanoseconds> times;  // empty: back to back; else one a byte, not decreasing
};

// Reads what the far end is to send (--wire-in): a file that a wire log wrote, recognised by
// its first line, whose RX lines are sent at their times and whose TX lines are left out; any
// other file as raw bytes sent back to back. The times count from the log's start line when it
// has one (so a log replays as it was written, whatever the machine's start took), else from 0;
// both are the start of playing in the run that reads it. Refuses a file larger than `limit` bytes,
// an empty one, and a log with a line it cannot read. Answers an error text, or empty.
std::string ReadIncoming(const std::filesystem::path& path, uint64_t limit, Incoming& out);
// The same for a file's bytes already read.
std::string ParseIncoming(std::vector<uint8_t> bytes, Incoming& out);

}  // namespace oxal
