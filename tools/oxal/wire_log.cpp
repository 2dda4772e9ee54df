#include "wire_log.h"

#include <cerrno>
#include <cstring>

namespace oxal {

WireLog::~WireLog() {
    if (file_) std::fclose(file_);
}

std::string WireLog::open(const std::filesystem::path& path) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return std::strerror(errno);
    std::fputs("# time_us dir byte (time: end of the stop bit; TX: from the PC; RX: to the PC)\n",
               file_);
    return "";
}

std::string WireLog::Line(const pc::WireByte& w) {
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%03llu %s %02X\n",
                  static_cast<unsigned long long>(w.time / 1000),
                  static_cast<unsigned long long>(w.time % 1000), w.toPc ? "RX" : "TX", w.value);
    return text;
}

void WireLog::character(const pc::WireByte& w) {
    if (!file_ || failed_) return;
    if (std::fputs(Line(w).c_str(), file_) < 0) {
        failed_ = true;
        error_ = errno;
    }
}

std::string WireLog::close() {
    if (!file_) return "";
    bool bad = failed_ || std::ferror(file_);
    if (std::fclose(file_) != 0 && !bad) {
        bad = true;
        error_ = errno;
    }
    file_ = nullptr;
    return bad ? std::string(std::strerror(error_ ? error_ : EIO)) : "";
}

}  // namespace oxal
