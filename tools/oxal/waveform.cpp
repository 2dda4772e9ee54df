#include "waveform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace oxal {

namespace {
constexpr char kId[WaveformTrace::SignalCount] = {'!', '"', '#', '$', '%'};
constexpr size_t kFlushAt = 1 << 14;
constexpr size_t kWriteAt = 1 << 16;

// `value` in decimal at `out`; answers the end.
char* Decimal(char* out, uint64_t value) {
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) *out++ = digits[--n];
    return out;
}

}  // namespace

WaveformTrace::~WaveformTrace() {
    if (!file_) return;
    writeOut();
    std::fclose(file_);
}

std::string WaveformTrace::open(const std::filesystem::path& path, int comPort, int irq,
                                pc::Nanoseconds start, const Initial& initial) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return std::strerror(errno);
    std::fprintf(file_,
                 "$comment oxal: COM%d of the simulated PC, virtual time $end\n"
                 "$timescale 1ns $end\n"
                 "$scope module com%d $end\n"
                 "$var wire 1 %c tx $end\n"
                 "$var wire 1 %c rx $end\n"
                 "$var wire 1 %c irq%d $end\n"
                 "$var wire 1 %c out2 $end\n"
                 "$var wire 1 %c if $end\n"
                 "$upscope $end\n"
                 "$enddefinitions $end\n",
                 comPort, comPort, kId[Tx], kId[Rx], kId[Irq], irq, kId[Out2], kId[InterruptFlag]);
    // The lines idle at mark (1).
    value_[Tx] = value_[Rx] = true;
    value_[Irq] = initial.irq;
    value_[Out2] = initial.out2;
    value_[InterruptFlag] = initial.interruptFlag;
    std::fprintf(file_, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(start));
    for (int s = 0; s < SignalCount; ++s) std::fprintf(file_, "%d%c\n", value_[s] ? 1 : 0, kId[s]);
    std::fputs("$end\n", file_);
    lastWritten_ = start;
    timeWritten_ = true;
    return "";
}

void WaveformTrace::change(pc::Nanoseconds time, Signal signal, bool value) {
    if (!file_) return;
    size_t at = held_.size();
    while (at > 0 && held_[at - 1].time > time) --at;
    held_.insert(held_.begin() + static_cast<ptrdiff_t>(at), Change{time, signal, value});
    if (held_.size() >= kFlushAt && time > 2 * longestCharacter_)
        flush(time - 2 * longestCharacter_);
}

void WaveformTrace::character(const pc::WireByte& w, pc::Nanoseconds start, uint8_t lcr) {
    if (!file_ || w.time <= start) return;
    Signal line = w.toPc ? Rx : Tx;
    pc::Nanoseconds duration = w.time - start;
    longestCharacter_ = std::max(longestCharacter_, duration);
    int dataBits = 5 + (lcr & 3);
    bool parity = lcr & 0x08;
    double stopBits = (lcr & 0x04) ? (dataBits == 5 ? 1.5 : 2.0) : 1.0;
    double bits = 1 + dataBits + (parity ? 1 : 0) + stopBits;
    // Bit k begins at start + duration * k / bits.
    auto at = [&](int k) {
        return start + static_cast<pc::Nanoseconds>(static_cast<double>(duration) * k / bits + 0.5);
    };
    bool ones = false;  // parity accumulates the data's ones
    bool previous = false;
    change(start, line, false);  // start bit
    for (int k = 0; k < dataBits; ++k) {
        bool bit = (w.value >> k) & 1;
        ones ^= bit;
        if (bit != previous) change(at(1 + k), line, bit);
        previous = bit;
    }
    int next = 1 + dataBits;
    if (parity) {
        // LCR bit 4 chooses even parity; the parity bit makes the count of ones even or odd.
        bool even = lcr & 0x10;
        bool bit = even ? ones : !ones;
        if (bit != previous) change(at(next), line, bit);
        previous = bit;
        ++next;
    }
    if (!previous) change(at(next), line, true);  // stop bit, then idle at mark
}

void WaveformTrace::flush(pc::Nanoseconds upTo) {
    size_t n = 0;
    for (; n < held_.size() && held_[n].time <= upTo; ++n) {
        // Of several changes of one signal at one instant only the last is seen: a flag
        // cleared and set again without time passing is no pulse a viewer could show.
        bool superseded = false;
        for (size_t k = n + 1; k < held_.size() && held_[k].time == held_[n].time; ++k)
            if (held_[k].signal == held_[n].signal) {
                superseded = true;
                break;
            }
        if (!superseded) write(held_[n]);
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(n));
    if (out_.size() >= kWriteAt) writeOut();
}

void WaveformTrace::writeOut() {
    if (!out_.empty() && std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size())
        failed_ = true;
    out_.clear();
}

void WaveformTrace::write(const Change& c) {
    if (value_[c.signal] == c.value) return;
    value_[c.signal] = c.value;
    // A change reported late for a time already written goes at the current time: the file
    // must stay in order.
    pc::Nanoseconds t = std::max(c.time, lastWritten_);
    // "#<time>\n" when the time moves on, then "<value><id>\n", written by hand.
    char text[32];
    char* p = text;
    if (!timeWritten_ || t != lastWritten_) {
        *p++ = '#';
        p = Decimal(p, t);
        *p++ = '\n';
        lastWritten_ = t;
        timeWritten_ = true;
    }
    *p++ = c.value ? '1' : '0';
    *p++ = kId[c.signal];
    *p++ = '\n';
    out_.append(text, p);
}

std::string WaveformTrace::close(pc::Nanoseconds end) {
    if (!file_) return "";
    flush(UINT64_MAX);
    writeOut();
    if (end > lastWritten_) std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(end));
    bool bad = failed_ || std::ferror(file_);
    int e = errno;
    if (std::fclose(file_) != 0) bad = true;
    file_ = nullptr;
    return bad ? std::string(std::strerror(e ? e : EIO)) : "";
}

}  // namespace oxal
