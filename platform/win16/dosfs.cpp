#include "win16/dosfs.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

namespace oxal::win16 {

namespace fs = std::filesystem;

DosFileSystem::DosFileSystem(fs::path windowsDirectory) : windir_(std::move(windowsDirectory)) {}

static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

static std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

std::optional<std::string> DosFileSystem::qualify(const std::string& dosPath) const {
    std::string p = Upper(dosPath);
    if (p.empty()) return std::nullopt;
    std::vector<std::string> rel;
    if (p.find('\\') == std::string::npos && p.find('/') == std::string::npos &&
        p.find(':') == std::string::npos) {
        rel.push_back(p);
    } else {
        std::string rest;
        if (p.size() >= 2 && p[1] == ':') {
            if (p[0] != 'C') return std::nullopt;
            rest = p.substr(2);
        } else {
            rest = p;
        }
        if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) return std::nullopt;
        std::vector<std::string> parts = Split(rest);
        if (parts.size() < 2 || parts[0] != "WINDOWS") return std::nullopt;
        rel.assign(parts.begin() + 1, parts.end());
    }
    for (const auto& part : rel) {
        if (part == "." || part == ".." || part.find(':') != std::string::npos) return std::nullopt;
        // A DOS name has at most eight characters, a dot and three more.
        if (part.size() > 12) return std::nullopt;
    }
    std::string out = kWindowsDirectory;
    for (const auto& part : rel) out += "\\" + part;
    return out;
}

std::optional<fs::path> DosFileSystem::hostPath(const std::string& dosPath) const {
    std::optional<std::string> q = qualify(dosPath);
    if (!q) return std::nullopt;
    std::vector<std::string> parts = Split(q->substr(2));
    fs::path cur = windir_;
    for (size_t i = 1; i < parts.size(); ++i) {
        // Match an existing entry without regard to case; otherwise use the capital name.
        fs::path next = cur / parts[i];
        std::error_code ec;
        if (!fs::exists(next, ec) && fs::is_directory(cur, ec)) {
            for (const auto& entry : fs::directory_iterator(cur, ec)) {
                if (Upper(entry.path().filename().string()) == parts[i]) {
                    next = entry.path();
                    break;
                }
            }
        }
        cur = next;
    }
    return cur;
}

}  // namespace oxal::win16
