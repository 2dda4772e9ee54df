/*
 * Gives out DOS-style file handles over host files and carries out opens, seeks, reads, writes,
 * closes and renames on them. An open qualifies the name, checks it against the handles already
 * open here, then takes a lock on the host file that the handle keeps until it is closed. Reads
 * come from the locked file until the first write copies it into a replacement; after that, reads,
 * writes and sizes use the replacement. Closing commits the replacement, so the file on disk keeps
 * its old text until then.
 */
#include "win16/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "win16file.h"

namespace oxal::win16 {

namespace fs = std::filesystem;

namespace {

// The two sets of bits must line up, reading as 1 and writing as 2 in both, because
// sharingAllows() ANDs one with the other.
constexpr uint16_t kDenyRead = 1, kDenyWrite = 2;
constexpr uint16_t kReads = 1, kWrites = 2;

uint16_t Denies(uint16_t sharing) {
    switch (sharing) {
        case OF_SHARE_EXCLUSIVE:
            return kDenyRead | kDenyWrite;
        case OF_SHARE_DENY_WRITE:
            return kDenyWrite;
        case OF_SHARE_DENY_READ:
            return kDenyRead;
        default:  // compatibility mode and deny-none share with everyone but the above
            return 0;
    }
}

// Access is a value, not a set of flags: OF_READ is 0 and lands in the default case, as does any
// value not named here.
uint16_t Uses(uint16_t access) {
    switch (access) {
        case OF_WRITE:
            return kWrites;
        case OF_READWRITE:
            return kReads | kWrites;
        default:
            return kReads;
    }
}

// A drive colon counts as a path as well, so C:A.TXT is not bare and gets no directory search.
bool IsBareName(const std::string& name) {
    return name.find_first_of("\\/:") == std::string::npos;
}

}  // namespace

DosFiles::~DosFiles() = default;

std::optional<std::string> DosFiles::resolve(const std::string& name, bool create) const {
    if (!IsBareName(name)) return fs_.qualify(name);
    // The current directory is the windows directory; then the windows directory itself and
    // the system directory, as the search for files goes.
    std::optional<std::string> inWindows = fs_.qualify(name);
    if (!inWindows) return std::nullopt;
    // A create stops here, so a file of the same name in the system directory is neither picked
    // nor replaced.
    if (create || exists(*inWindows)) return inWindows;
    std::optional<std::string> inSystem =
        fs_.qualify(std::string(DosFileSystem::kSystemDirectory) + "\\" + name);
    if (inSystem && exists(*inSystem)) return inSystem;
    // Found in neither place: the answer is still a full name, which open() reports along with its
    // error.
    return inWindows;
}

bool DosFiles::exists(const std::string& qualified) const {
    std::optional<fs::path> host = fs_.hostPath(qualified);
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception. A
    // directory counts as not existing.
    return host && fs::is_regular_file(*host, ec);
}

bool DosFiles::isOpen(const std::string& qualified) const {
    // Names are compared as plain strings, so the argument must be a name that resolve() returned,
    // like those stored in the handles.
    for (const auto& [handle, h] : handles_)
        if (h.qualified == qualified) return true;
    return false;
}

// The check runs both ways: what open handles deny against what the new one does, and what the new
// one denies against what they do. With a deny-write reader open, a read-write open has uses 3,
// and 2 & 3 is not zero, so it is refused.
bool DosFiles::sharingAllows(const std::string& qualified, uint16_t access,
                             uint16_t sharing) const {
    uint16_t uses = Uses(access), denies = Denies(sharing);
    for (const auto& [handle, h] : handles_) {
        if (h.qualified != qualified) continue;
        if (Denies(h.sharing) & uses) return false;
        if (denies & Uses(h.access)) return false;
    }
    return true;
}

DosFiles::OpenResult DosFiles::open(const std::string& name, uint16_t style) {
    OpenResult r;
    // Each return of open() goes through here, so opens_ records failed calls as well as
    // successful ones.
    auto finish = [&](OpenResult result) {
        opens_.push_back({name, style, result.handle, result.qualified});
        return result;
    };
    bool create = style & OF_CREATE;
    std::optional<std::string> qualified = resolve(name, create);
    if (!qualified) {
        r.error = kDosFileNotFound;
        return finish(r);
    }
    r.qualified = *qualified;
    // Zero means no failure is planned. After failOpen(2) the next open counts down to 1 and goes
    // on, and the one after reaches 0 and fails. Names that cannot be qualified have returned
    // already and are not counted.
    if (failOpenAt_ && --failOpenAt_ == 0) {
        r.error = failOpenError_;
        return finish(r);
    }
    if (style & OF_PARSE) {
        r.handle = 0;
        return finish(r);
    }
    fs::path host = *fs_.hostPath(r.qualified);
    if (style & OF_EXIST) {
        if (exists(r.qualified))
            r.handle = 1;
        else
            r.error = kDosFileNotFound;
        return finish(r);
    }
    if (style & OF_DELETE) {
        if (!exists(r.qualified)) {
            r.error = kDosFileNotFound;
            return finish(r);
        }
        // This finds handles of this object; the exclusive lock below covers files held by other
        // processes, and stays in force until after the removal.
        if (isOpen(r.qualified)) {
            r.error = kDosSharingViolation;
            return finish(r);
        }
        DosFileSystem::Hold hold = fs_.hold(host, DosFileSystem::LockKind::Exclusive, true, false);
        std::error_code ec;
        if (!hold.file) {
            r.error = hold.sharing   ? kDosSharingViolation
                      : hold.missing ? kDosFileNotFound
                                     : kDosAccessDenied;
        } else if (!fs::remove(host, ec) || ec) {
            r.error = kDosAccessDenied;
        } else {
            r.handle = 1;
        }
        return finish(r);
    }
    // The low two style bits give the access and bits 4 to 6 the sharing mode. A create reads and
    // writes whatever access was asked for.
    uint16_t access = create ? OF_READWRITE : static_cast<uint16_t>(style & 0x0003);
    uint16_t sharing = style & 0x0070;
    bool writes = Uses(access) & kWrites;
    if (!create && !exists(r.qualified)) {
        r.error = kDosFileNotFound;
        if (writes) fs_.recordFailure(r.qualified, host, "the file does not exist");
        return finish(r);
    }
    if (!sharingAllows(r.qualified, access, sharing)) {
        r.error = kDosSharingViolation;
        if (writes) fs_.recordFailure(r.qualified, host, "this program has it open already");
        return finish(r);
    }
    Handle h;
    h.qualified = r.qualified;
    h.path = host;
    h.access = access;
    h.sharing = sharing;
    // Writers and handles that deny others reading hold the file alone; everyone else shares.
    bool alone = writes || (Denies(sharing) & kDenyRead);
    DosFileSystem::Hold hold =
        fs_.hold(host, alone ? DosFileSystem::LockKind::Exclusive : DosFileSystem::LockKind::Shared,
                 writes, true);
    // A missing file is fine for a create: the handle then has no held file, which close() takes
    // as a sign that the file is new.
    if (!hold.file && !(hold.missing && create)) {
        r.error = hold.sharing   ? kDosSharingViolation
                  : hold.missing ? kDosFileNotFound
                                 : kDosAccessDenied;
        if (writes) fs_.recordFailure(r.qualified, host, hold.reason);
        return finish(r);
    }
    h.held = std::move(hold.file);
    // A created file is empty from the open on, whatever stood there before.
    if (create && !startShadow(h, false)) {
        r.error = kDosAccessDenied;
        return finish(r);
    }
    // The lowest free number is taken: with 5 and 7 open, the next handle is 6.
    int16_t handle = 5;  // 0 to 4 are the standard DOS devices
    while (handles_.count(handle)) ++handle;
    handles_.emplace(handle, std::move(h));
    r.handle = handle;
    return finish(r);
}

// Dropping the replacement leaves the file on disk as it was. The flag makes later writes return
// -1 and the close return false.
void DosFiles::fail(Handle& h, const std::string& reason) {
    h.failed = true;
    h.shadow.reset();
    fs_.recordFailure(h.qualified, h.path, reason);
}

// The new text starts as a copy of the file, or empty for a file created anew.
bool DosFiles::startShadow(Handle& h, bool copy) {
    std::string reason;
    h.shadow = fs_.replacement(h.path, &reason);
    if (!h.shadow) {
        fail(h, reason);
        return false;
    }
    std::string text;
    if (copy && h.held && !h.held->readAll(text, &reason)) {
        fail(h, reason);
        return false;
    }
    if (!text.empty() && h.shadow->write(0, text.data(), text.size(), &reason) != text.size()) {
        fail(h, reason);
        return false;
    }
    return true;
}

int32_t DosFiles::seek(int16_t handle, int32_t offset, int16_t origin) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || origin < 0 || origin > 2) return -1;
    Handle& h = it->second;
    int64_t size = 0;
    if (h.shadow) {
        size = h.shadow->size();
    } else if (h.held) {
        size = h.held->status().st_size;
    }
    // Origin 0 counts from the start, 1 from the current position, 2 from the end: in a file of
    // 100 bytes, offset -10 from the end gives 90. The sum is made in 64 bits so that it cannot
    // overflow before the range check.
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(h.position) : size;
    int64_t at = base + offset;
    // The answer is a LONG: a position it cannot hold (a file of 2 GB or more) is refused, not
    // wrapped into a small one that a caller would take for the file's length.
    if (at < 0 || size < 0 || at > INT32_MAX) return -1;
    h.position = static_cast<uint64_t>(at);
    return static_cast<int32_t>(at);
}

int32_t DosFiles::read(int16_t handle, void* buffer, uint16_t bytes) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || !(Uses(it->second.access) & kReads)) return -1;
    Handle& h = it->second;
    if (shortRead_) {
        if (*shortRead_ < bytes) bytes = *shortRead_;
        shortRead_.reset();
    }
    size_t done = 0;
    // One call may deliver less than asked, so the loop runs until the buffer is full or the file
    // ends. An error after some bytes answers the count so far; only an error on the first bytes
    // answers -1.
    while (done < bytes) {
        int64_t n;
        if (h.shadow) {
            n = h.shadow->read(h.position + done, static_cast<char*>(buffer) + done, bytes - done);
        } else if (h.held) {
            n = ::pread(h.held->fd(), static_cast<char*>(buffer) + done, bytes - done,
                        static_cast<off_t>(h.position + done));
        } else {
            n = 0;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<int32_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    h.position += done;
    return static_cast<int32_t>(done);
}

int32_t DosFiles::write(int16_t handle, const void* buffer, uint16_t bytes) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || !(Uses(it->second.access) & kWrites)) return -1;
    Handle& h = it->second;
    if (h.failed) return -1;
    // The first write copies the whole file, so the bytes this handle never touches survive the
    // commit.
    if (!h.shadow && !startShadow(h, true)) return -1;
    std::string reason;
    if (bytes == 0) {
        if (!h.shadow->truncate(h.position, &reason)) {
            fail(h, reason);
            return -1;
        }
        return 0;
    }
    // The count asked for is kept because the injected limit lowers bytes. Asked for 100 with a
    // limit of 40, the write stores 40, marks the handle failed and answers 40.
    size_t asked = bytes;
    if (shortWrite_) {
        if (*shortWrite_ < bytes) bytes = *shortWrite_;
        shortWrite_.reset();
    }
    size_t stored = h.shadow->write(h.position, buffer, bytes, &reason);
    if (stored < bytes) {
        fail(h, reason);
    } else if (stored < asked) {
        fail(h, "writing failed: " + std::string(std::strerror(ENOSPC)));
    }
    h.position += stored;
    return static_cast<int32_t>(stored);
}

bool DosFiles::close(int16_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    Handle& h = it->second;
    bool ok = !h.failed;
    // A handle whose write failed skips this block, as fail() has already recorded the reason.
    // Unchanged text is not committed, but a new file is, even when empty, or it would never
    // appear on disk.
    if (ok && h.shadow) {
        std::string before, after, reason;
        if (h.held && !h.held->readAll(before, &reason)) {
            ok = false;
        } else if (!h.shadow->readAll(after)) {
            ok = false;
            reason = "reading back the new text failed";
        } else if (!h.held || before != after) {
            FileChange change;
            change.file = h.qualified;
            change.path = h.path;
            LineChanges(before, after, change);
            ok = h.shadow->commit(h.held ? &h.held->status() : nullptr, false, std::move(change),
                                  &reason);
        }
        if (!ok) fs_.recordFailure(h.qualified, h.path, reason);
    }
    handles_.erase(it);  // the lock goes only now, after the new text is in place
    return ok;
}

uint16_t DosFiles::rename(const std::string& from, const std::string& to) {
    // The new name is resolved as for a create, so a bare one means the current directory and is
    // not searched for elsewhere.
    std::optional<std::string> a = resolve(from, false), b = resolve(to, true);
    if (!a || !b) return kDosFileNotFound;
    if (!exists(*a)) return kDosFileNotFound;
    // This must come before the rename, since a host rename would silently replace an existing
    // file.
    if (exists(*b)) return kDosAccessDenied;
    if (isOpen(*a)) return kDosSharingViolation;
    std::error_code ec;
    fs::rename(*fs_.hostPath(*a), *fs_.hostPath(*b), ec);
    return ec ? kDosAccessDenied : 0;
}

}  // namespace oxal::win16
