#include "waveform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace oxal {

namespace {
constexpr char kId[WaveformTrace::SignalCount] = {'!', '"', '#', '$', '%'};
constexpr size_t kFlushAt = 1 << 14;
constexpr size_t kWriteAt = 1 << 16;

// `value` in decimal at `out`, two digits at a time; answers the end.
char* Decimal(char* out, uint64_t value) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char digits[20];
    char* d = digits + sizeof digits;
    while (value >= 100) {
        const char* pair = kPairs + 2 * (value % 100);
        value /= 100;
        *--d = pair[1];
        *--d = pair[0];
    }
    if (value >= 10) {
        *--d = kPairs[2 * value + 1];
        *--d = kPairs[2 * value];
    } else {
        *--d = static_cast<char>('0' + value);
    }
    size_t n = static_cast<size_t>(digits + sizeof digits - d);
    std::memcpy(out, d, n);
    return out + n;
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
    out_.resize(kWriteAt + 64);  // a line more than the pieces the file is handed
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
}

void WaveformTrace::writeOut() {
    if (outUsed_ && std::fwrite(out_.data(), 1, outUsed_, file_) != outUsed_) failed_ = true;
    outUsed_ = 0;
}

void WaveformTrace::write(const Change& c) {
    if (value_[c.signal] == c.value) return;
    value_[c.signal] = c.value;
    // A change reported late for a time already written goes at the current time: the file
    // must stay in order.
    pc::Nanoseconds t = std::max(c.time, lastWritten_);
    // "#<time>\n" when the time moves on, then "<value><id>\n", written by hand.
    char* p = out_.data() + outUsed_;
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
    outUsed_ = static_cast<size_t>(p - out_.data());
    if (outUsed_ >= kWriteAt) writeOut();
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
