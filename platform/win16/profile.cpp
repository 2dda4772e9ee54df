#include "win16/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

namespace oxal::win16 {

namespace {

using std::string_view;

string_view Trim(string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

bool SameName(string_view a, string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsSection(string_view line, string_view* name) {
    string_view t = Trim(line);
    if (t.size() < 2 || t[0] != '[') return false;
    size_t close = t.find(']');
    if (close == string_view::npos) return false;
    *name = Trim(t.substr(1, close - 1));
    return true;
}

bool IsKey(string_view line, string_view* key, string_view* value) {
    string_view t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    size_t eq = t.find('=');
    if (eq == string_view::npos) return false;
    *key = Trim(t.substr(0, eq));
    *value = Trim(t.substr(eq + 1));
    return true;
}

// A value as the API hands it out: a C string ends at its first zero byte.
std::string AsString(string_view value) {
    return std::string(value.substr(0, value.find('\0')));
}

// The lines of an INI text, by the one rule. A UTF-8 byte order mark that an editor put in front
// of the first line is not part of the line (the INI editor skips it too), so a header there is a
// header; it stays in the text.
std::vector<TextLine> IniLines(string_view text) {
    std::vector<TextLine> lines = SplitLines(text);
    if (!lines.empty() && text.substr(0, 3) == "\xEF\xBB\xBF") {
        lines[0].offset += 3;
        lines[0].length -= 3;
    }
    return lines;
}

const std::vector<TextLine> kNoLines;

// An INI text and its lines, both kept elsewhere.
struct IniText {
    IniText(string_view t, const std::vector<TextLine>& l) : text(t), lines(l) {}
    string_view line(size_t i) const {
        return string_view(text).substr(lines[i].offset, lines[i].length);
    }
    size_t end(size_t i) const { return lines[i].offset + lines[i].length + lines[i].eolSize; }
    // The first header with that name, or -1.
    long findSection(string_view section) const {
        string_view name;
        for (size_t i = 0; i < lines.size(); ++i)
            if (IsSection(line(i), &name) && SameName(name, section)) return static_cast<long>(i);
        return -1;
    }
    // The line after the section's last: the next header, or the number of lines.
    size_t sectionEnd(long header) const {
        string_view name;
        size_t i = static_cast<size_t>(header) + 1;
        while (i < lines.size() && !IsSection(line(i), &name)) ++i;
        return i;
    }
    // A new line takes the line end of the line it follows, or of the nearest line before that
    // has one (the last line may have none), or after; a file without any gets CR LF.
    string_view lineEndNear(size_t i) const {
        auto eol = [&](size_t k) {
            return string_view(text).substr(lines[k].offset + lines[k].length, lines[k].eolSize);
        };
        for (size_t k = std::min(i + 1, lines.size()); k-- > 0;)
            if (lines[k].eolSize) return eol(k);
        for (size_t k = i + 1; k < lines.size(); ++k)
            if (lines[k].eolSize) return eol(k);
        return "\r\n";
    }

    string_view text;
    const std::vector<TextLine>& lines;
};

// The text's bytes before `at`, `middle`, and its bytes from `from` on.
std::string Spliced(string_view text, size_t at, string_view middle, size_t from) {
    std::string out(text.substr(0, at));
    out += middle;
    out += text.substr(from);
    return out;
}

// The bytes of an open file (as far as they can be read), expected to be about `size`.
std::string ReadFile(int fd, size_t size) {
    std::string text(size + 1, '\0');
    size_t got = 0;
    for (;;) {
        if (got == text.size()) text.resize(text.size() * 2);
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

// Puts `lines` (each without its line end) into the text at byte `at`, after line `after`
// (-1: at the very start). At the end of a text whose last line has no line end the line ends
// go in front, so that the file still ends as it did.
std::string Insert(const IniText& ini, size_t at, long after,
                   const std::vector<std::string>& lines) {
    string_view eol = ini.lineEndNear(after < 0 ? 0 : static_cast<size_t>(after));
    bool openEnd = after >= 0 && ini.lines[static_cast<size_t>(after)].eolSize == 0;
    std::string piece;
    for (const auto& l : lines) {
        if (openEnd) piece += eol;
        piece += l;
        if (!openEnd) piece += eol;
    }
    return Spliced(ini.text, at, piece, at);
}

// The new text for one write, or nothing when the write changes nothing. Fills in what it
// changes.
std::optional<std::string> Edit(const IniText& ini, const char* section, const char* key,
                                const char* value, FileChange& change) {
    long header = ini.findSection(section);
    if (!key) {  // the whole section goes
        if (header < 0) return std::nullopt;
        size_t end = ini.sectionEnd(header);
        size_t from = ini.lines[static_cast<size_t>(header)].offset;
        size_t to = end < ini.lines.size() ? ini.lines[end].offset : ini.text.size();
        return Spliced(ini.text, from, "", to);
    }
    std::string keyLine = std::string(key) + "=" + (value ? value : "");
    if (value) change.after = value;
    if (header < 0) {
        if (!value) return std::nullopt;
        std::vector<std::string> lines;
        long last = static_cast<long>(ini.lines.size()) - 1;
        if (last >= 0 && !Trim(ini.line(static_cast<size_t>(last))).empty()) lines.emplace_back();
        lines.push_back(std::string("[") + section + "]");
        lines.push_back(keyLine);
        return Insert(ini, ini.text.size(), last, lines);
    }
    size_t end = ini.sectionEnd(header);
    string_view k, v;
    for (size_t i = static_cast<size_t>(header) + 1; i < end; ++i) {
        if (!IsKey(ini.line(i), &k, &v) || !SameName(k, key)) continue;
        change.before = AsString(v);
        if (!value) return Spliced(ini.text, ini.lines[i].offset, "", ini.end(i));
        if (v == Trim(value)) return std::nullopt;  // the same value, as it reads back
        return Spliced(ini.text, ini.lines[i].offset, keyLine,
                       ini.lines[i].offset + ini.lines[i].length);
    }
    if (!value) return std::nullopt;
    // After the last non-blank line of the section.
    size_t at = end;
    while (at > static_cast<size_t>(header) + 1 && Trim(ini.line(at - 1)).empty()) --at;
    return Insert(ini, ini.end(at - 1), static_cast<long>(at - 1), {keyLine});
}

}  // namespace

Profiles::Text Profiles::text(const std::string& file) const {
    auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    LastRead& l = last_;
    struct stat st;
    auto same = [&] {
        return l.device == uint64_t(st.st_dev) && l.inode == uint64_t(st.st_ino) &&
               l.size == uint64_t(st.st_size) && l.modified == ns(st.st_mtim) &&
               l.changed == ns(st.st_ctim);
    };
    // A path found under the name's own case is the one hostPath would find while the file is
    // there: the file there is read again without looking for it.
    bool there = l.exact && l.file == file && ::stat(l.path.c_str(), &st) == 0;
    if (there && l.valid && same()) return {l.text, l.lines};
    l.valid = false;
    none_.clear();
    bool exact = there;
    std::optional<std::filesystem::path> path;
    if (there)
        path = std::move(l.path);
    else
        path = fs_.hostPath(file, &exact);
    l.exact = false;
    timespec before{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    // What identifies the file is taken from the one opened, so that it belongs to the bytes read
    // even when another file is renamed over the name meanwhile.
    // Only a plain file is a profile: a pipe or a device put in its place is no text, and must
    // not hold the reader waiting for a writer that never comes.
    int fd = path ? ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) return {none_, kNoLines};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {none_, kNoLines};
    }
    l.text = ReadFile(fd, static_cast<size_t>(st.st_size));
    l.lines = IniLines(l.text);
    ::close(fd);
    // A file that changed while it was read is read afresh the next time, and so is one changed
    // so shortly before that another change could still leave the same times (a file system's
    // clock ticks in milliseconds, a FAT volume's in two seconds).
    constexpr int64_t kSettled = 3'000'000'000;
    bool settled = std::max(ns(st.st_mtim), ns(st.st_ctim)) <= ns(before) - kSettled;
    l.valid = exact && settled && l.text.size() == uint64_t(st.st_size);
    l.exact = exact;
    l.file = file;
    l.path = std::move(*path);
    l.device = uint64_t(st.st_dev);
    l.inode = uint64_t(st.st_ino);
    l.size = uint64_t(st.st_size);
    l.modified = ns(st.st_mtim);
    l.changed = ns(st.st_ctim);
    return {l.text, l.lines};
}

bool Profiles::lookup(const std::string& section, const std::string& key, std::string* value,
                      const std::string& file) const {
    Text t = text(file);
    IniText ini(t.text, t.lines);
    long s = ini.findSection(section);
    if (s < 0) return false;
    size_t end = ini.sectionEnd(s);
    string_view k, v;
    for (size_t i = static_cast<size_t>(s) + 1; i < end; ++i) {
        if (IsKey(ini.line(i), &k, &v) && SameName(k, key)) {
            *value = AsString(v);
            return true;
        }
    }
    return false;
}

std::vector<std::string> Profiles::values(const std::string& section, const std::string& key,
                                          const std::string& file) const {
    std::vector<std::string> out;
    Text t = text(file);
    IniText ini(t.text, t.lines);
    long s = ini.findSection(section);
    if (s < 0) return out;
    size_t end = ini.sectionEnd(s);
    string_view k, v;
    for (size_t i = static_cast<size_t>(s) + 1; i < end; ++i)
        if (IsKey(ini.line(i), &k, &v) && SameName(k, key) && !AsString(v).empty())
            out.push_back(AsString(v));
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
        Text t = text(file);
        IniText ini(t.text, t.lines);
        std::vector<std::string> keys;
        long s = ini.findSection(section);
        if (s >= 0) {
            size_t end = ini.sectionEnd(s);
            string_view k, v;
            for (size_t i = static_cast<size_t>(s) + 1; i < end; ++i)
                if (IsKey(ini.line(i), &k, &v)) keys.push_back(AsString(k));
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
    last_.valid = false;
    if (!section && !key && !value) return true;  // flush: no write is cached
    if (!section) return false;
    std::optional<std::string> qualified = fs_.qualify(file);
    std::optional<std::filesystem::path> path = fs_.hostPath(file);
    if (!path) return false;
    std::string reason;
    auto failed = [&](const std::string& why) {
        fs_.recordFailure(*qualified, *path, why);
        return false;
    };
    // A file that another process makes, replaces or removes while this one edits it is edited
    // again as it then stands.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DosFileSystem::Hold hold =
            fs_.hold(*path, DosFileSystem::LockKind::Exclusive, false, false);
        if (!hold.file && !hold.missing) return failed(hold.reason);
        std::string old;
        if (hold.file && !hold.file->readAll(old, &reason)) return failed(reason);
        FileChange change;
        change.file = *qualified;
        change.path = *path;
        change.section = section;
        if (key) change.key = key;
        std::vector<TextLine> lines = IniLines(old);
        IniText ini(old, lines);
        std::optional<std::string> text = Edit(ini, section, key, value, change);
        if (!text) return true;
        if (hold.file && !hold.file->writable()) return failed("the file is read-only");
        auto replacement = fs_.replacement(*path, &reason);
        if (!replacement) return failed(reason);
        if (replacement->write(0, text->data(), text->size(), &reason) != text->size())
            return failed(reason);
        LineChanges(ini.text, *text, change);
        bool exists = false;
        if (replacement->commit(hold.file ? &hold.file->status() : nullptr, !hold.file,
                                std::move(change), &reason, &exists))
            return true;
        if (!exists) return failed(reason);
    }
    return failed("other programs kept changing it");
}

}  // namespace oxal::win16
