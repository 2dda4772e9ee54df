/*
 * Writes the characters of a serial line to a text log, and turns such a log, or any other file,
 * into bytes to send. Writing runs from open to close; the first failed write is kept with its
 * errno, stops further lines and is reported by close. Reading compares the beginning of the file
 * with the header that open writes, then takes either the whole file raw or its RX lines one by
 * one. FormatLine and ParseLine share one line layout and both directions use the same header and
 * start prefix, so these must change together.
 */
#include "wire_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "smf.h"

namespace oxal {

// Closes a log that was not ended with close(), which sets file_ to null; errors are not reported
// on this path.
WireLog::~WireLog() {
    if (file_) std::fclose(file_);
}

std::string WireLog::open(const std::filesystem::path& path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return std::strerror(errno);
    std::fputs(Header(), file_);
    std::fputc('\n', file_);
    return "";
}

// ParseIncoming recognises a log by this exact text: after a change to it, logs written earlier
// would be sent as raw bytes.
const char* WireLog::Header() {
    return "# time_us dir byte (time: end of the stop bit; TX: from the PC; RX: to the PC)";
}

namespace {

// A log line, "<microseconds>.<three digits> RX|TX <two hex digits>\n", into `text` (room for
// 32); answers its length. Written by hand: a log line for every character of a long run.
size_t FormatLine(char* text, const pc::WireByte& w) {
    char digits[20];
    char* d = digits + sizeof digits;
    // A time of 1234567 ns gives 1234 here and 567 below, so the line starts "1234.567".
    uint64_t us = w.time / 1000;
    // The body runs at least once, so that a time under 1 us still gets its "0".
    do {
        *--d = static_cast<char>('0' + us % 10);
        us /= 10;
    } while (us);
    char* p = text;
    while (d < digits + sizeof digits) *p++ = *d++;
    unsigned ns = static_cast<unsigned>(w.time % 1000);
    *p++ = '.';
    *p++ = static_cast<char>('0' + ns / 100);
    *p++ = static_cast<char>('0' + ns / 10 % 10);
    *p++ = static_cast<char>('0' + ns % 10);
    *p++ = ' ';
    *p++ = w.toPc ? 'R' : 'T';
    *p++ = 'X';
    *p++ = ' ';
    constexpr char kHex[] = "0123456789ABCDEF";
    *p++ = kHex[w.value >> 4];
    *p++ = kHex[w.value & 0x0F];
    *p++ = '\n';
    return static_cast<size_t>(p - text);
}

}  // namespace

std::string WireLog::Line(const pc::WireByte& w) {
    // At most 17 digits of microseconds and 11 characters after them: 28 of the 32.
    char text[32];
    return std::string(text, FormatLine(text, w));
}

namespace {
// The leading # makes the start line a comment to a reader that does not look for it.
constexpr char kStart[] = "# start_us ";
}

void WireLog::start(pc::Nanoseconds time) {
    if (!file_ || failed_) return;
    char text[96];
    std::snprintf(text, sizeof text, "%s%llu.%03llu (playing starts)\n", kStart,
                  static_cast<unsigned long long>(time / 1000),
                  static_cast<unsigned long long>(time % 1000));
    if (std::fputs(text, file_) < 0) {
        failed_ = true;
        error_ = errno;
    }
}

// Called through character(), which has checked that the file is open and no write has failed.
void WireLog::write(const pc::WireByte& w) {
    char text[32];
    size_t length = FormatLine(text, w);
    if (std::fwrite(text, 1, length, file_) != length) {
        failed_ = true;
        error_ = errno;
    }
}

std::string WireLog::close() {
    if (!file_) return "";
    // ferror also catches failures that no call checked, such as the header's; error_ is then
    // still 0 and EIO is reported.
    bool bad = failed_ || std::ferror(file_);
    if (std::fclose(file_) != 0 && !bad) {
        bad = true;
        error_ = errno;
    }
    file_ = nullptr;
    return bad ? std::string(std::strerror(error_ ? error_ : EIO)) : "";
}

namespace {

// One line of a log: "<microseconds>.<three digits> RX|TX <two hex digits>". Answers false when
// the line is not one.
bool ParseLine(const std::string& line, pc::Nanoseconds& time, bool& rx, uint8_t& value) {
    size_t at = 0;
    uint64_t us = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        // Fifteen digits at most keep the microseconds below 10^15, so the multiplication by 1000
        // below cannot overflow 64 bits.
        if (at >= 15) return false;
        us = us * 10 + static_cast<uint64_t>(line[at++] - '0');
    }
    if (at == 0 || at + 4 > line.size() || line[at] != '.') return false;
    uint64_t ns = 0;
    for (int i = 1; i <= 3; ++i) {
        char c = line[at + i];
        if (c < '0' || c > '9') return false;
        ns = ns * 10 + static_cast<uint64_t>(c - '0');
    }
    at += 4;
    std::string rest = line.substr(at);
    // Lines are split at the line feed alone, so one ending in CR LF still carries its CR.
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    if (rest.size() != 6 || rest[0] != ' ' || rest[3] != ' ') return false;
    std::string direction = rest.substr(1, 2);
    if (direction != "RX" && direction != "TX") return false;
    unsigned v = 0;
    for (int i = 4; i < 6; ++i) {
        char c = rest[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
        if (digit < 0) return false;
        v = v * 16 + static_cast<unsigned>(digit);
    }
    // The results are set only once the whole line has passed: "12.345 RX 90" gives 12345 ns and
    // 0x90.
    time = us * 1000 + ns;
    rx = direction == "RX";
    value = static_cast<uint8_t>(v);
    return true;
}

}  // namespace

std::string ReadIncoming(const std::filesystem::path& path, uint64_t limit, Incoming& out) {
    out = Incoming{};
    std::vector<uint8_t> bytes;
    std::string error = smf::ReadInput(path, limit, bytes);
    if (!error.empty()) return error;
    return ParseIncoming(std::move(bytes), out);
}

std::string ParseIncoming(std::vector<uint8_t> bytes, Incoming& out) {
    out = Incoming{};
    if (bytes.empty()) return "empty file: no bytes to send";
    std::string header = WireLog::Header();
    // The min keeps the range inside a file shorter than the header, which then counts as raw
    // bytes.
    std::string first(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(
                                                         std::min(bytes.size(), header.size())));
    if (first != header) {
        out.bytes = std::move(bytes);
        return "";
    }
    // A wire log: the RX lines at their times.
    size_t lineNumber = 0;
    size_t at = 0;
    pc::Nanoseconds last = 0, origin = 0;
    bool haveOrigin = false;
    while (at < bytes.size()) {
        size_t end = at;
        while (end < bytes.size() && bytes[end] != '\n') ++end;
        std::string line(bytes.begin() + static_cast<ptrdiff_t>(at),
                         bytes.begin() + static_cast<ptrdiff_t>(end));
        at = end + 1;
        ++lineNumber;
        pc::Nanoseconds time;
        bool rx;
        uint8_t value;
        // Only a start line ahead of the first RX byte sets the origin; a later one is skipped as
        // a comment.
        if (!haveOrigin && out.bytes.empty() && line.compare(0, sizeof kStart - 1, kStart) == 0) {
            std::string rest = line.substr(sizeof kStart - 1);
            size_t space = rest.find(' ');
            // The bare time is completed to a full log line so that ParseLine can check it; the
            // direction and byte are discarded.
            if (!ParseLine(rest.substr(0, space) + " RX 00", origin, rx, value))
                return "line " + std::to_string(lineNumber) + ": not a start time";
            haveOrigin = true;
            continue;
        }
        if (line.empty() || line == "\r" || line[0] == '#') continue;
        if (!ParseLine(line, time, rx, value))
            return "line " + std::to_string(lineNumber) +
                   ": not a wire log line (microseconds, RX or TX, a byte in hex)";
        // TX lines must be well formed too, but their times are not held to any order.
        if (!rx) continue;
        if (time < last) return "line " + std::to_string(lineNumber) + ": the time goes back";
        // As for a MIDI file: a log longer than this is taken as damaged (and past 49.7 days the
        // driver's millisecond stamps would wrap, and a recording of it come out wrong).
        if (time > origin && time - origin > smf::kMaxPlayingNanoseconds)
            return "line " + std::to_string(lineNumber) + ": more than 24 hours after the start";
        last = time;
        out.bytes.push_back(value);
        // With an origin of 5000000 ns, a byte at 6500000 gets 1500000; one from before the origin
        // gets 0, which keeps the times from decreasing.
        out.times.push_back(time > origin ? time - origin : 0);
    }
    if (out.bytes.empty()) return "a wire log with no RX lines: no bytes to send";
    return "";
}

}  // namespace oxal
