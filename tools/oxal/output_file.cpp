#include "output_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stop.h"

namespace oxal {

namespace fs = std::filesystem;

namespace {

std::string Errno() {
    return std::strerror(errno);
}

mode_t NewFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

fs::path TemporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) return tmp;
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

// The file a chain of links ends at, each link's text taken from the directory the link is in;
// the last need not exist. `start` itself when it is no link, or when it is one that only the
// system resolves (/dev/stdout onto a pipe reads "pipe:[...]").
fs::path FollowLinks(const fs::path& start, std::error_code& ec) {
    struct stat st;
    fs::path p = start;
    for (int hops = 0; hops < 40; ++hops) {
        if (lstat(p.c_str(), &st) != 0) return stat(start.c_str(), &st) == 0 ? start : p;
        if (!S_ISLNK(st.st_mode)) return p;
        fs::path to = fs::read_symlink(p, ec);
        if (ec) return {};
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return {};
}

// Makes an empty file from a mkstemp pattern with the given mode and, when given, the owner of
// the file it will replace; answers its name, or empty with errno set.
fs::path MakeTemporary(const fs::path& pattern, mode_t mode, const struct stat* owner = nullptr) {
    std::string name = pattern.string();
    int fd = mkstemp(name.data());
    if (fd < 0) return {};
    // Only a privileged user can give a file away; anyone else keeps a file they own. The mode
    // comes after the owner, whose change clears the set-user and set-group bits.
    bool owned = !owner || (owner->st_uid == geteuid() && owner->st_gid == getegid()) ||
                 fchown(fd, owner->st_uid, owner->st_gid) == 0 || errno == EPERM;
    bool made = owned && fchmod(fd, mode) == 0;
    int e = errno;
    if (close(fd) != 0 && made) {
        made = false;
        e = errno;
    }
    if (!made) {
        unlink(name.c_str());
        errno = e;
        return {};
    }
    return name;
}

// A signal does not stop the copy (the run has ended, its outputs are being put in place), but a
// second one does: a pipe whose reader takes nothing would hold the command forever.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (SecondStopSignal()) {
            errno = EINTR;
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies a file to a descriptor; answers an error text, or empty.
std::string CopyTo(const fs::path& from, int to) {
    int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno();
    char buffer[1 << 16];
    std::string error;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = Errno();
            break;
        }
        if (n == 0) break;
        if (!WriteAll(to, buffer, static_cast<size_t>(n))) {
            error = Errno();
            break;
        }
    }
    close(fd);
    return error;
}

// Flushes a complete file to the disk before it replaces the user's.
std::string Sync(const fs::path& p) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Errno();
    std::string error = fsync(fd) == 0 ? "" : Errno();
    close(fd);
    return error;
}

}  // namespace

int KeepStandardOutputForData() {
    static int kept = -1;
    if (kept < 0) {
        std::fflush(stdout);
        kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (kept >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    return kept;
}

OutputFiles::~OutputFiles() {
    discard();
}

std::string OutputFiles::add(const std::string& option, const std::string& target,
                             fs::path& writeTo) {
    std::string what = option + " " + target + ": ";
    if (target.empty()) return option + ": an empty file name";
    Output o;
    o.option = option;
    o.target = target;
    if (target == "-") {
        for (const Output& other : outputs_)
            if (other.standardOutput)
                return what + "standard output is already taken by " + other.option;
        o.standardOutput = true;
        o.temporary = MakeTemporary(TemporaryDirectory() / "oxal-stdout-XXXXXX", 0600);
        if (o.temporary.empty()) return what + "cannot make a temporary file: " + Errno();
        writeTo = o.temporary;
        outputs_.push_back(std::move(o));
        return "";
    }

    // A link is followed: the file it names is the one replaced, and the link stays. It may
    // name a file still to be made, as a shell's redirection through it makes it.
    std::error_code linkError;
    o.final = FollowLinks(target, linkError);
    if (linkError) return what + linkError.message();
    struct stat st;
    auto where = [](const fs::path& p) {
        std::error_code ec;
        fs::path absolute = fs::absolute(p, ec);
        return fs::weakly_canonical(ec ? p : absolute, ec);
    };
    // Two temporary files renamed over one file would lose one; a device written directly
    // (/dev/null for both) takes both.
    fs::path same = where(o.final);
    for (const Output& other : outputs_)
        if (!other.standardOutput && !other.temporary.empty() && where(other.final) == same)
            return what + "the same file as " + other.option;
    mode_t mode;
    bool replaces = false;
    if (stat(o.final.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return what + "is a directory";
        if (access(o.final.c_str(), W_OK) != 0) return what + Errno();
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe: written as it stands.
            writeTo = o.final;
            outputs_.push_back(std::move(o));
            return "";
        }
        mode = st.st_mode & 07777;
        replaces = true;
    } else if (errno == ENOENT) {
        mode = NewFileMode();
    } else {
        return what + Errno();
    }
    fs::path dir = o.final.parent_path();
    if (dir.empty()) dir = ".";
    // The temporary's name is the target's with a dot before it and a suffix after it, the
    // target's cut short where a name that long would be longer than a name can be.
    std::string name = o.final.filename().string();
    const std::string suffix = ".oxal-XXXXXX";
    if (1 + name.size() + suffix.size() > NAME_MAX) name.resize(NAME_MAX - 1 - suffix.size());
    o.temporary = MakeTemporary(dir / ("." + name + suffix), mode, replaces ? &st : nullptr);
    if (o.temporary.empty()) return what + Errno();
    writeTo = o.temporary;
    outputs_.push_back(std::move(o));
    return "";
}

bool OutputFiles::usesStandardOutput() const {
    for (const Output& o : outputs_)
        if (o.standardOutput) return true;
    return false;
}

std::string OutputFiles::commit() {
    std::string first;
    auto fail = [&first](const Output& o, const std::string& e) {
        if (first.empty()) first = o.option + " " + o.target + ": " + e;
    };
    // Every file is complete on the disk before the first one replaces anything.
    for (const Output& o : outputs_)
        if (!o.temporary.empty() && !o.standardOutput)
            if (std::string e = Sync(o.temporary); !e.empty()) fail(o, "cannot write: " + e);
    placed_ = 0;
    committed_ = 0;
    if (!first.empty()) {
        discard();
        return first;
    }
    for (Output& o : outputs_) {
        if (o.temporary.empty()) continue;
        ++committed_;
        if (o.standardOutput) {
            std::string e = CopyTo(o.temporary, KeepStandardOutputForData());
            if (!e.empty()) fail(o, "cannot write: " + e);
            placed_ += e.empty();
            unlink(o.temporary.c_str());
        } else if (rename(o.temporary.c_str(), o.final.c_str()) != 0) {
            fail(o, "cannot put the file in place: " + Errno());
            unlink(o.temporary.c_str());
        } else {
            ++placed_;
        }
        o.temporary.clear();
    }
    outputs_.clear();
    return first;
}

void OutputFiles::discard() {
    for (Output& o : outputs_) {
        if (!o.temporary.empty()) unlink(o.temporary.c_str());
        o.temporary.clear();
    }
    outputs_.clear();
}

std::string OutputFiles::explain(std::string text) const {
    for (const Output& o : outputs_) {
        if (o.temporary.empty()) continue;
        std::string from = o.temporary.string();
        for (size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + o.target.size()))
            text.replace(at, from.size(), o.target);
    }
    return text;
}

}  // namespace oxal
