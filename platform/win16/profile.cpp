#include "win16/profile.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace oxal::win16 {

namespace {

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct Line {
    std::string text;  // without its line end
};

std::vector<Line> ReadLines(const std::filesystem::path& path, bool* crlf) {
    std::vector<Line> lines;
    std::ifstream in(path, std::ios::binary);
    *crlf = true;
    if (!in) return lines;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    size_t pos = 0;
    bool sawLf = false, sawCr = false;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (nl != std::string::npos) sawLf = true;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            sawCr = true;
        }
        if (line.find('\0') != std::string::npos) line.resize(line.find('\0'));
        lines.push_back(Line{line});
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    if (sawLf && !sawCr) *crlf = false;
    return lines;
}

bool IsSection(const std::string& line, std::string* name) {
    std::string t = Trim(line);
    if (t.size() < 2 || t[0] != '[') return false;
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    *name = Trim(t.substr(1, close - 1));
    return true;
}

bool IsKey(const std::string& line, std::string* key, std::string* value) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(t.substr(0, eq));
    *value = Trim(t.substr(eq + 1));
    return true;
}

// Index of the first section line with that name, or -1.
int FindSection(const std::vector<Line>& lines, const std::string& section) {
    std::string name;
    for (size_t i = 0; i < lines.size(); ++i)
        if (IsSection(lines[i].text, &name) && SameName(name, section)) return static_cast<int>(i);
    return -1;
}

int SectionEnd(const std::vector<Line>& lines, int header) {
    std::string name;
    size_t i = static_cast<size_t>(header) + 1;
    while (i < lines.size() && !IsSection(lines[i].text, &name)) ++i;
    return static_cast<int>(i);
}

}  // namespace

bool Profiles::lookup(const std::string& section, const std::string& key, std::string* value,
                      const std::string& file) const {
    auto path = fs_.hostPath(file);
    if (!path) return false;
    bool crlf;
    std::vector<Line> lines = ReadLines(*path, &crlf);
    int s = FindSection(lines, section);
    if (s < 0) return false;
    int end = SectionEnd(lines, s);
    std::string k, v;
    for (int i = s + 1; i < end; ++i) {
        if (IsKey(lines[i].text, &k, &v) && SameName(k, key)) {
            *value = v;
            return true;
        }
    }
    return false;
}

std::vector<std::string> Profiles::values(const std::string& section, const std::string& key,
                                          const std::string& file) const {
    std::vector<std::string> out;
    auto path = fs_.hostPath(file);
    if (!path) return out;
    bool crlf;
    std::vector<Line> lines = ReadLines(*path, &crlf);
    int s = FindSection(lines, section);
    if (s < 0) return out;
    int end = SectionEnd(lines, s);
    std::string k, v;
    for (int i = s + 1; i < end; ++i)
        if (IsKey(lines[i].text, &k, &v) && SameName(k, key) && !v.empty()) out.push_back(v);
    return out;
}

int Profiles::getString(const char* section, const char* key, const char* defaultValue,
                        char* buffer, int size, const std::string& file) const {
    if (!buffer || size <= 0) return 0;
    auto copyOut = [&](const std::string& s) {
        int n = static_cast<int>(s.size());
        if (n > size - 1) n = size - 1;
        std::memcpy(buffer, s.data(), static_cast<size_t>(n));
        buffer[n] = 0;
        return n;
    };
    if (!section) return copyOut("");
    if (!key) {
        // The key names of the section, each with its zero, and one more zero at the end.
        auto path = fs_.hostPath(file);
        std::vector<std::string> keys;
        if (path) {
            bool crlf;
            std::vector<Line> lines = ReadLines(*path, &crlf);
            int s = FindSection(lines, section);
            if (s >= 0) {
                int end = SectionEnd(lines, s);
                std::string k, v;
                for (int i = s + 1; i < end; ++i)
                    if (IsKey(lines[i].text, &k, &v)) keys.push_back(k);
            }
        }
        int pos = 0;
        for (const auto& k : keys) {
            if (pos + static_cast<int>(k.size()) + 2 > size) break;
            std::memcpy(buffer + pos, k.data(), k.size());
            pos += static_cast<int>(k.size());
            buffer[pos++] = 0;
        }
        buffer[pos] = 0;
        if (size > pos + 1) buffer[pos + 1] = 0;
        return pos;
    }
    std::string value;
    if (lookup(section, key, &value, file)) return copyOut(value);
    return copyOut(defaultValue ? defaultValue : "");
}

uint16_t Profiles::getInt(const char* section, const char* key, int16_t defaultValue,
                          const std::string& file) const {
    std::string value;
    if (!section || !key || !lookup(section, key, &value, file))
        return static_cast<uint16_t>(defaultValue);
    size_t i = 0;
    bool negative = false;
    if (i < value.size() && value[i] == '-') {
        negative = true;
        ++i;
    }
    uint32_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        n = n * 10 + static_cast<uint32_t>(value[i] - '0');
    if (negative) n = 0u - n;
    return static_cast<uint16_t>(n);
}

bool Profiles::writeString(const char* section, const char* key, const char* value,
                           const std::string& file) const {
    if (!section && !key && !value) return true;  // flush: nothing is cached
    if (!section) return false;
    auto path = fs_.hostPath(file);
    if (!path) return false;
    bool crlf;
    std::vector<Line> lines = ReadLines(*path, &crlf);
    int s = FindSection(lines, section);
    if (!key) {
        if (s < 0) return true;
        int end = SectionEnd(lines, s);
        lines.erase(lines.begin() + s, lines.begin() + end);
    } else if (s < 0) {
        if (!value) return true;
        if (!lines.empty() && !Trim(lines.back().text).empty()) lines.push_back(Line{""});
        lines.push_back(Line{std::string("[") + section + "]"});
        lines.push_back(Line{std::string(key) + "=" + value});
    } else {
        int end = SectionEnd(lines, s);
        std::string k, v;
        int found = -1;
        for (int i = s + 1; i < end; ++i)
            if (IsKey(lines[i].text, &k, &v) && SameName(k, key)) {
                found = i;
                break;
            }
        if (!value) {
            if (found >= 0) lines.erase(lines.begin() + found);
        } else if (found >= 0) {
            lines[found].text = std::string(key) + "=" + value;
        } else {
            // After the last non-blank line of the section.
            int at = end;
            while (at > s + 1 && Trim(lines[at - 1].text).empty()) --at;
            lines.insert(lines.begin() + at, Line{std::string(key) + "=" + value});
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const char* eol = crlf ? "\r\n" : "\n";
    for (const auto& l : lines) out << l.text << eol;
    return static_cast<bool>(out);
}

}  // namespace oxal::win16
