#include "win16/dosfs.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace oxal::win16 {

namespace fs = std::filesystem;

DosFileSystem::DosFileSystem(fs::path windowsDirectory) : windir_(std::move(windowsDirectory)) {}

DosFileSystem::~DosFileSystem() {
    for (auto& [id, lock] : locks_) ::close(lock.fd);
}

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

std::optional<fs::path> DosFileSystem::hostPath(const std::string& dosPath, bool* exact) const {
    std::optional<std::string> q = qualify(dosPath);
    if (!q) return std::nullopt;
    if (exact) *exact = true;
    std::vector<std::string> parts = Split(q->substr(2));
    fs::path cur = windir_;
    for (size_t i = 1; i < parts.size(); ++i) {
        // Match an existing entry without regard to case; otherwise use the capital name.
        fs::path next = cur / parts[i];
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(next, ec)) && fs::is_directory(cur, ec)) {
            for (const auto& entry : fs::directory_iterator(cur, ec)) {
                if (Upper(entry.path().filename().string()) == parts[i]) {
                    next = entry.path();
                    if (exact) *exact = false;
                    break;
                }
            }
        }
        cur = next;
    }
    return cur;
}

// --- Lines ---

std::vector<TextLine> SplitLines(std::string_view text) {
    std::vector<TextLine> lines;
    size_t i = 0, n = text.size();
    while (i < n) {
        size_t start = i;
        while (i < n && text[i] != '\r' && text[i] != '\n') ++i;
        size_t eol = 0;
        if (i < n) eol = (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        lines.push_back({start, i - start, eol});
        i += eol;
    }
    return lines;
}

void LineChanges(std::string_view before, std::string_view after, FileChange& change) {
    // A byte order mark that both texts begin with is no part of their first lines.
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    if (before.substr(0, 3) == kMark && after.substr(0, 3) == kMark) {
        before.remove_prefix(3);
        after.remove_prefix(3);
    }
    std::vector<TextLine> a = SplitLines(before), b = SplitLines(after);
    auto lineA = [&](size_t i) { return before.substr(a[i].offset, a[i].length); };
    auto lineB = [&](size_t j) { return after.substr(b[j].offset, b[j].length); };
    size_t head = 0;
    while (head < a.size() && head < b.size() && lineA(head) == lineB(head)) ++head;
    size_t endA = a.size(), endB = b.size();
    while (endA > head && endB > head && lineA(endA - 1) == lineB(endB - 1)) --endA, --endB;
    // Whether every line of the shorter middle appears, in order, in the longer one: then the
    // longer one's other lines are exactly what was cut out or put in.
    auto within = [](size_t from, size_t to, size_t inFrom, size_t inTo, auto line, auto inLine,
                     std::vector<std::string>* rest) {
        size_t j = from;
        std::vector<std::string> others;
        for (size_t i = inFrom; i < inTo; ++i) {
            if (j < to && line(j) == inLine(i))
                ++j;
            else
                others.emplace_back(inLine(i));
        }
        if (j != to) return false;
        *rest = std::move(others);
        return true;
    };
    if (within(head, endB, head, endA, lineB, lineA, &change.removed)) return;
    if (within(head, endA, head, endB, lineA, lineB, &change.added)) return;
    for (size_t i = head; i < endA; ++i) change.removed.emplace_back(lineA(i));
    for (size_t j = head; j < endB; ++j) change.added.emplace_back(lineB(j));
}

// --- Holding files ---

namespace {

std::string Reason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// The file a path names once its links are followed, also when the last one leads nowhere
// yet (a new file is made at the link's target).
fs::path FollowLinks(fs::path p) {
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
        fs::path to = fs::read_symlink(p, ec);
        if (ec) break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p.lexically_normal();
}

// The DOS read-only attribute is a file without any write permission bit; the host's own
// permission check comes on top (a file of another user, a read-only mount).
bool Writable(const fs::path& p, const struct stat& st) {
    return (st.st_mode & 0222) != 0 && ::access(p.c_str(), W_OK) == 0;
}

mode_t NewFileMode() {
    static const mode_t mode = [] {
        mode_t mask = ::umask(022);
        ::umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

bool TryLock(int fd, short type, int* error) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file, however long it grows
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    *error = errno;
    return false;
}

// Takes the lock, retrying while another process holds it, until the deadline.
bool WaitForLock(int fd, short type, std::chrono::steady_clock::time_point deadline,
                 std::string* reason, bool* sharing) {
    auto delay = std::chrono::milliseconds(1);
    for (;;) {
        int error = 0;
        if (TryLock(fd, type, &error)) return true;
        if (error != EAGAIN && error != EACCES) {
            *reason = Reason("it cannot be locked", error);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *sharing = true;
            *reason = "another program has it open";
            return false;
        }
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(20));
    }
}

// Holds back the signals that stop a command (they are delivered when released) while a file
// has a name it must not keep.
class SignalsHeld {
public:
    explicit SignalsHeld(bool hold) {
        if (!hold) return;
        sigset_t stops;
        sigemptyset(&stops);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
        holding_ = ::pthread_sigmask(SIG_BLOCK, &stops, &saved_) == 0;
    }
    ~SignalsHeld() { release(); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    bool holding() const { return holding_; }
    void release() {
        if (holding_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        holding_ = false;
    }

private:
    bool holding_ = false;
    sigset_t saved_{};
};

}  // namespace

DosFileSystem::HeldFile::HeldFile(DosFileSystem& fs, fs::path path, int fd,
                                  const struct stat& status, bool writable)
    : fs_(fs), path_(std::move(path)), fd_(fd), status_(status), writable_(writable) {}

DosFileSystem::HeldFile::~HeldFile() {
    ::close(fd_);
    auto it = fs_.locks_.find({status_.st_dev, status_.st_ino});
    if (it != fs_.locks_.end() && --it->second.users == 0) {
        ::close(it->second.fd);  // the lock ends with its open file description
        fs_.locks_.erase(it);
    }
}

bool DosFileSystem::HeldFile::readAll(std::string& text, std::string* reason) const {
    text.clear();
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (reason) *reason = Reason("reading failed", errno);
            return false;
        }
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

DosFileSystem::Hold DosFileSystem::hold(const fs::path& file, LockKind kind, bool forWriting,
                                        bool withinProcess) {
    Hold h;
    fs::path target = FollowLinks(file);
    auto deadline = std::chrono::steady_clock::now() + patience_;
    for (;;) {
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                h.missing = true;
            } else {
                h.reason = Reason("it cannot be opened", errno);
            }
            return h;
        }
        if (!S_ISREG(st.st_mode)) {
            h.reason = "it is not a file";
            return h;
        }
        bool writable = Writable(target, st);
        if (forWriting && !writable) {
            h.reason = "the file is read-only";
            return h;
        }
        // An exclusive lock needs a descriptor open for writing; a read-only file that is only
        // read is held with a shared lock, since no one can write it anyway.
        bool exclusive = kind == LockKind::Exclusive && writable;
        // Without waiting, should a pipe have taken the file's place since the look above.
        int fd = ::open(target.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // replaced or deleted between the two looks
            h.reason = Reason(
                forWriting ? "it cannot be opened for writing" : "it cannot be opened", errno);
            return h;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            h.reason = "it is not a file";
            return h;
        }
        FileId id{opened.st_dev, opened.st_ino};
        auto known = locks_.find(id);
        if (known != locks_.end()) {
            // This process holds the file already: DOS's own rules between its handles decide.
            if (!withinProcess) {
                ::close(fd);
                h.sharing = true;
                h.reason = "another program has it open";
                return h;
            }
            if (exclusive &&
                !WaitForLock(known->second.fd, F_WRLCK, deadline, &h.reason, &h.sharing)) {
                ::close(fd);
                return h;
            }
            ++known->second.users;
            h.file.reset(new HeldFile(*this, target, fd, opened, writable));
            return h;
        }
        if (!WaitForLock(fd, exclusive ? F_WRLCK : F_RDLCK, deadline, &h.reason, &h.sharing)) {
            ::close(fd);
            return h;
        }
        // The holder we waited for may have put a new file in this one's place: hold that.
        struct stat now {};
        if (::stat(target.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
            now.st_ino != opened.st_ino) {
            ::close(fd);
            continue;
        }
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            h.reason = Reason("it cannot be opened", errno);
            ::close(fd);
            return h;
        }
        locks_[id] = {fd, 1};
        h.file.reset(new HeldFile(*this, target, own, opened, writable));
        return h;
    }
}

// --- Replacing files ---

DosFileSystem::Replacement::Replacement(DosFileSystem& fs, fs::path target, int dirFd, int fd,
                                        std::string tempName)
    : fs_(fs), target_(std::move(target)), dirFd_(dirFd), fd_(fd), tempName_(std::move(tempName)) {}

DosFileSystem::Replacement::~Replacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!tempName_.empty()) ::unlinkat(dirFd_, tempName_.c_str(), 0);
    ::close(dirFd_);
}

static std::string TempName(const fs::path& target) {
    static std::mt19937_64 random{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    std::string name = ".";
    name += target.filename().string();
    name += ".oxal-";
    name += suffix;
    return name;
}

std::unique_ptr<DosFileSystem::Replacement> DosFileSystem::replacement(const fs::path& file,
                                                                       std::string* reason) {
    fs::path target = FollowLinks(file);
    fs::path dir = target.parent_path();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *reason = "its directory " + dir.string() + " does not exist";
        return nullptr;
    }
    if (!Writable(dir, st)) {
        *reason = "its directory " + dir.string() +
                  " cannot be written, so no temporary file can be made beside it";
        return nullptr;
    }
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        *reason = Reason("its directory cannot be opened", errno);
        return nullptr;
    }
    // An unnamed file first: a process that dies before the rename leaves nothing behind.
    int fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    std::string name;
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        name = TempName(target);
        fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *reason = Reason("no temporary file can be made beside it", errno);
        ::close(dirFd);
        return nullptr;
    }
    return std::unique_ptr<Replacement>(new Replacement(*this, target, dirFd, fd, name));
}

size_t DosFileSystem::Replacement::write(uint64_t offset, const void* bytes, size_t size,
                                         std::string* reason) {
    const char* p = static_cast<const char*>(bytes);
    size_t allowed = size;
    if (fs_.faults_.spaceLeft) {
        allowed = static_cast<size_t>(std::min<uint64_t>(size, *fs_.faults_.spaceLeft));
        *fs_.faults_.spaceLeft -= allowed;
    }
    size_t done = 0;
    while (done < allowed) {
        ssize_t n = ::pwrite(fd_, p + done, allowed - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *reason = Reason("writing failed", errno);
            return done;
        }
        done += static_cast<size_t>(n);
    }
    if (allowed < size) *reason = Reason("writing failed", ENOSPC);
    return done;
}

bool DosFileSystem::Replacement::truncate(uint64_t size, std::string* reason) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return true;
    *reason = Reason("writing failed", errno);
    return false;
}

int64_t DosFileSystem::Replacement::read(uint64_t offset, void* bytes, size_t size) const {
    for (;;) {
        ssize_t n = ::pread(fd_, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int64_t DosFileSystem::Replacement::size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? st.st_size : -1;
}

bool DosFileSystem::Replacement::readAll(std::string& text) const {
    int64_t n = size();
    if (n < 0) return false;
    text.resize(static_cast<size_t>(n));
    size_t done = 0;
    while (done < text.size()) {
        int64_t got = read(done, text.data() + done, text.size() - done);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool DosFileSystem::Replacement::commit(const struct stat* original, bool mustBeNew,
                                        FileChange change, std::string* reason, bool* exists) {
    if (exists) *exists = false;
    // The permission bits and owner of the file it replaces; a new file gets what the user's
    // umask gives.
    // The owner first: a change of owner clears the set-user and set-group bits.
    if (original && (original->st_uid != ::geteuid() || original->st_gid != ::getegid())) {
        // Only a privileged user can give a file away; anyone else keeps a file they own.
        if (::fchown(fd_, original->st_uid, original->st_gid) != 0 && errno != EPERM) {
            *reason = Reason("setting its owner failed", errno);
            return false;
        }
    }
    if (::fchmod(fd_, original ? (original->st_mode & 07777) : NewFileMode()) != 0) {
        *reason = Reason("setting its permissions failed", errno);
        return false;
    }
    if (fs_.faults_.failFlushAt && --fs_.faults_.failFlushAt == 0) {
        *reason = Reason("flushing it to the disk failed", EIO);
        return false;
    }
    if (!fs_.faults_.skipDiskWait && ::fsync(fd_) != 0) {
        *reason = Reason("flushing it to the disk failed", errno);
        return false;
    }
    // A program that does not lock files may have put another file in this one's place since it
    // was read, or written into it there (an editor that saves in place, a shell's >>): that
    // text is kept, and this one, made from the old one, is not put over it.
    if (original && !mustBeNew) {
        struct stat now {};
        auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        if (::stat(target_.c_str(), &now) != 0 || now.st_dev != original->st_dev ||
            now.st_ino != original->st_ino || now.st_size != original->st_size ||
            !same(now.st_mtim, original->st_mtim) || !same(now.st_ctim, original->st_ctim)) {
            *reason =
                "another program changed, replaced or removed it meanwhile, and its text is kept";
            if (exists) *exists = true;  // a caller that can make its change again may retry
            return false;
        }
    }
    std::string name = target_.filename().string();
    bool placed = false;
    // An unnamed file that replaces one is named first and renamed then: a stop signal between
    // the two would leave that name behind, so it waits until the rename is done.
    SignalsHeld held(tempName_.empty() && !mustBeNew);
    if (tempName_.empty()) {
        // The unnamed file gets a name in the directory; without /proc, the descriptor itself
        // names it (which needs the privilege to do so).
        std::string self = "/proc/self/fd/" + std::to_string(fd_);
        std::string linkName = mustBeNew ? name : TempName(target_);
        int linked = ::linkat(AT_FDCWD, self.c_str(), dirFd_, linkName.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == ENOENT)
            linked = ::linkat(fd_, "", dirFd_, linkName.c_str(), AT_EMPTY_PATH);
        if (linked != 0) {
            if (errno == EEXIST && mustBeNew && exists) *exists = true;
            *reason = Reason("putting the new text in place failed", errno);
            return false;
        }
        if (mustBeNew)
            placed = true;
        else
            tempName_ = linkName;
    }
    if (!placed && mustBeNew) {
        // link() never replaces: if another process made the file meanwhile, it stays.
        if (::linkat(dirFd_, tempName_.c_str(), dirFd_, name.c_str(), 0) != 0) {
            if (errno == EEXIST && exists) *exists = true;
            *reason = Reason("putting the new text in place failed", errno);
            return false;
        }
        ::unlinkat(dirFd_, tempName_.c_str(), 0);
    } else if (!placed && ::renameat(dirFd_, tempName_.c_str(), dirFd_, name.c_str()) != 0) {
        *reason = Reason("putting the new text in place failed", errno);
        if (held.holding()) {
            ::unlinkat(dirFd_, tempName_.c_str(), 0);
            tempName_.clear();
        }
        return false;
    }
    tempName_.clear();
    held.release();
    std::string file = change.file;
    fs::path path = change.path;
    fs_.changes_.push_back(std::move(change));
    // The rename itself reaches the disk only with its directory.
    if (!fs_.faults_.skipDiskWait && ::fsync(dirFd_) != 0)
        fs_.recordFailure(file, path,
                          Reason("the new text is in place, but flushing its directory failed "
                                 "(it may not survive a power cut)",
                                 errno));
    return true;
}

void DosFileSystem::recordFailure(const std::string& file, const fs::path& path,
                                  const std::string& reason) {
    failures_.push_back({file, path, reason});
}

}  // namespace oxal::win16
