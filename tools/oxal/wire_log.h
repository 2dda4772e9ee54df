// Streams every character that crosses a serial line to a text file, one line each: the time its
// stop bit ended (microseconds of virtual time, to the nanosecond), the direction (TX from the PC,
// RX towards it) and the byte in hex.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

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
    void character(const pc::WireByte& w);
    // Flushes and closes; answers an error text, or empty.
    std::string close();

    static std::string Line(const pc::WireByte& w);

private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
    int error_ = 0;
};

}  // namespace oxal
