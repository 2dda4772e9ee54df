// A waveform trace (a value change dump, .vcd) of one COM port for a waveform viewer: the TX and RX
// lines bit by bit, the port's IRQ line, the UART's OUT2 output and the processor's interrupt flag.
//
// Characters are reported when their stop bit ends, so their bits lie in the past of changes
// already seen on the other signals. Changes are therefore held back and written in time order
// once no character still on the line can reach back before them; the file streams in bounded
// memory whatever the length of the run.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pc/serial_line.h"

namespace oxal {

class WaveformTrace {
public:
    enum Signal : uint8_t { Tx, Rx, Irq, Out2, InterruptFlag, SignalCount };
    struct Initial {
        bool irq = false, out2 = false, interruptFlag = true;
    };

    WaveformTrace() = default;
    ~WaveformTrace();
    WaveformTrace(const WaveformTrace&) = delete;
    WaveformTrace& operator=(const WaveformTrace&) = delete;

    // Writes the header; `start` is the time of the first values. Answers an error text, or
    // empty.
    std::string open(const std::filesystem::path& path, int comPort, int irq, pc::Nanoseconds start,
                     const Initial& initial);
    void change(pc::Nanoseconds time, Signal signal, bool value);
    // One character on TX or RX: `start` is when its start bit began, `lcr` the line format.
    void character(const pc::WireByte& w, pc::Nanoseconds start, uint8_t lcr);
    // Writes what is held back up to `end` and closes. Answers an error text, or empty.
    std::string close(pc::Nanoseconds end);

private:
    struct Change {
        pc::Nanoseconds time;
        Signal signal;
        bool value;
    };
    void flush(pc::Nanoseconds upTo);
    void write(const Change& c);
    void writeOut();

    std::FILE* file_ = nullptr;
    // In time order, changes of one instant in the order they came: a change goes in after
    // every one not later than it (mostly at the end: only a character's bits reach back).
    std::vector<Change> held_;
    std::vector<char> out_;  // written lines, handed to the file in large pieces
    size_t outUsed_ = 0;
    pc::Nanoseconds lastWritten_ = 0;
    bool timeWritten_ = false;
    pc::Nanoseconds longestCharacter_ = 0;
    bool value_[SignalCount] = {};
    bool failed_ = false;
};

}  // namespace oxal
