// The PC's drive C as Windows sees it: C:\WINDOWS is the machine's windows directory on the
// host, C:\WINDOWS\SYSTEM its system directory. Names are matched without regard to case, as
// DOS does. Paths that leave the windows directory (other drives, "..") are refused.
//
// The drive also keeps the user's files safe on the host, for every writer above it (the file
// handles of OpenFile and the profile functions alike):
// - a file is held under an open file description lock while it is open with a sharing mode,
//   so that other processes on the same directory wait for it as DOS's sharing retries do;
// - new text goes to a temporary file beside the file (a symbolic link is followed to its
//   target), is flushed, takes the file's permission bits and replaces it in one rename;
// - every write and flush is checked, and a failure leaves the file as it was;
// - what each replacement changed, and why a write failed, is kept for the tools to report.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxal::win16 {

// What one replacement of a file changed, line by line (lines without their ends).
struct FileChange {
    std::string file;                  // the fully qualified DOS name
    std::filesystem::path path;        // the host file of that name (a link stays a link)
    std::vector<std::string> removed;  // lines of the old text that are gone, in file order
    std::vector<std::string> added;    // lines of the new text that are new, in file order
    // A profile function's write: the section and key written (no key for a whole section),
    // and the value before and after (nothing where the key was or is absent).
    std::string section, key;
    std::optional<std::string> before, after;
};

// A write that failed and left the file as it was.
struct FileFailure {
    std::string file;  // the fully qualified DOS name
    std::filesystem::path path;
    std::string reason;  // "the file is read-only", "writing failed: No space left on device"
};

// Faults that tests inject on the write path.
struct DiskFaults {
    std::optional<uint64_t> spaceLeft;  // bytes the disk still takes; writes past them fail
    unsigned failFlushAt = 0;           // the n-th flush from now fails (1 = the next)
    // Tests that replace a file hundreds of times, for what the text becomes, may skip waiting
    // for the disk; the flushes are still made to fail as above. Every command flushes.
    bool skipDiskWait = false;
};

// The lines of a text by the one rule of this system: a line ends at CR LF, at a lone CR or
// at a lone LF, and the last line may end at the end of the text.
struct TextLine {
    size_t offset;   // of the line's first byte
    size_t length;   // bytes before the line end
    size_t eolSize;  // 0 (end of text), 1 or 2
};
std::vector<TextLine> SplitLines(std::string_view text);

// What changed from one text to another, in time and memory linear in the two: a common head
// and tail are set aside, and what lies between is reported as lines removed, lines added, or
// both. Cutting lines out (the editor) and replacing one run of lines (the profile functions)
// are reported exactly.
void LineChanges(std::string_view before, std::string_view after, FileChange& change);

class DosFileSystem {
public:
    explicit DosFileSystem(std::filesystem::path windowsDirectory);
    ~DosFileSystem();
    DosFileSystem(const DosFileSystem&) = delete;
    DosFileSystem& operator=(const DosFileSystem&) = delete;

    const std::filesystem::path& windowsDirectory() const { return windir_; }
    static constexpr const char* kWindowsDirectory = "C:\\WINDOWS";
    static constexpr const char* kSystemDirectory = "C:\\WINDOWS\\SYSTEM";

    // The host file for a DOS path. A bare name (no drive, no backslash) is looked up in the
    // windows directory, as the profile functions do. Answers nothing for a path outside it.
    // `exact`, when given, says whether every part of the path is taken under its own name (none
    // was found under another case).
    std::optional<std::filesystem::path> hostPath(const std::string& dosPath,
                                                  bool* exact = nullptr) const;
    // The fully qualified DOS name of a path that hostPath accepts, in capitals.
    std::optional<std::string> qualify(const std::string& dosPath) const;

    // --- Holding files ---
    enum class LockKind { Shared, Exclusive };
    class HeldFile;
    struct Hold {
        std::unique_ptr<HeldFile> file;  // the file, held; none when missing or on an error
        bool missing = false;            // no such file (nothing is held)
        bool sharing = false;            // another program held the file the whole time
        std::string reason;              // why it could not be held
    };
    // Opens the host file (links followed) and takes its lock, waiting while another process
    // holds it, for as long as the sharing patience allows. `forWriting` refuses a read-only
    // file. `withinProcess`: a lock this process already holds on the file is shared with it
    // (DOS's own sharing rules have been applied by the caller); otherwise it is a conflict.
    Hold hold(const std::filesystem::path& file, LockKind kind, bool forWriting,
              bool withinProcess);

    class Replacement;
    // A temporary file beside `file` (links followed) that will take its place: nothing, with
    // the reason, when none can be made there.
    std::unique_ptr<Replacement> replacement(const std::filesystem::path& file,
                                             std::string* reason);

    // How long to wait for a file that another process holds (DOS retries a sharing
    // violation for a while before it fails).
    void setSharingPatience(std::chrono::milliseconds patience) { patience_ = patience; }
    DiskFaults& faults() { return faults_; }

    // --- What happened, for the tools and tests ---
    const std::vector<FileChange>& changes() const { return changes_; }
    const std::vector<FileFailure>& failures() const { return failures_; }
    void recordFailure(const std::string& file, const std::filesystem::path& path,
                       const std::string& reason);

private:
    friend class HeldFile;
    friend class Replacement;
    struct FileId {
        dev_t dev;
        ino_t ino;
        bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    };
    struct ProcessLock {
        int fd;  // the descriptor whose open file description holds the lock
        unsigned users;
    };

    std::filesystem::path windir_;
    std::chrono::milliseconds patience_{5000};
    DiskFaults faults_;
    std::map<FileId, ProcessLock> locks_;  // files this process holds
    std::vector<FileChange> changes_;
    std::vector<FileFailure> failures_;
};

// A host file held open under its lock. The lock goes with the object.
class DosFileSystem::HeldFile {
public:
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }  // links followed
    const struct stat& status() const { return status_; }
    bool writable() const { return writable_; }  // not read-only, and the host lets us write
    // The whole file; false, with the reason, on a read error.
    bool readAll(std::string& text, std::string* reason) const;

private:
    friend class DosFileSystem;
    HeldFile(DosFileSystem& fs, std::filesystem::path path, int fd, const struct stat& status,
             bool writable);
    DosFileSystem& fs_;
    std::filesystem::path path_;
    int fd_;
    struct stat status_;
    bool writable_;
};

// The new text of a file, in a temporary file in the same directory until commit() puts it in
// the file's place. One that is dropped uncommitted leaves nothing behind.
class DosFileSystem::Replacement {
public:
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // Writes `bytes` at `offset` and answers how many are stored: all of them, or fewer with
    // the reason (a full disk stores a part).
    size_t write(uint64_t offset, const void* bytes, size_t size, std::string* reason);
    bool truncate(uint64_t size, std::string* reason);
    int64_t read(uint64_t offset, void* bytes, size_t size) const;
    int64_t size() const;
    bool readAll(std::string& text) const;
    const std::filesystem::path& target() const { return target_; }

    // Flushes the text to the disk, gives it the permission bits and owner of `original` (the
    // file as it stands, none for a new file) and puts it in the target's place with one rename.
    // With `mustBeNew` the target must not exist by then: false with `*exists` set when it does.
    // Otherwise the target must still be `original`: when another program put a file in its
    // place or removed it, that stays, and the answer is false with `*exists` set likewise.
    // `change` is recorded once the new text is in place.
    bool commit(const struct stat* original, bool mustBeNew, FileChange change, std::string* reason,
                bool* exists = nullptr);

private:
    friend class DosFileSystem;
    Replacement(DosFileSystem& fs, std::filesystem::path target, int dirFd, int fd,
                std::string tempName);
    DosFileSystem& fs_;
    std::filesystem::path target_;
    int dirFd_;
    int fd_;
    std::string tempName_;  // the name it has in the directory; empty while it has none
};

}  // namespace oxal::win16
