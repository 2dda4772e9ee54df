// DOS file handles as KERNEL's OpenFile and _l functions see them: the search for bare names,
// the fully qualified name reported back, DOS sharing modes between open handles, and failure
// injection for tests (an open that fails, a short read, a short write as on a full disk).
//
// Between processes the sharing modes hold through the drive's file locks: a handle keeps its
// file locked from the open to the close, shared for reading with deny-write or deny-none,
// exclusive for writing or with exclusive or deny-read sharing. What a handle writes goes to
// a temporary file beside the file, and the close puts it in the file's place in one rename
// (the model's departure from DOS, which writes in place): a handle whose write failed, or a
// close that cannot flush, leaves the file as it was and the close answers the failure.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win16/dosfs.h"

namespace oxal::win16 {

// DOS error codes that OpenFile reports in nErrCode.
constexpr uint16_t kDosFileNotFound = 0x02;
constexpr uint16_t kDosAccessDenied = 0x05;
constexpr uint16_t kDosInvalidHandle = 0x06;
constexpr uint16_t kDosSharingViolation = 0x20;

class DosFiles {
public:
    explicit DosFiles(DosFileSystem& fs) : fs_(fs) {}
    ~DosFiles();
    DosFiles(const DosFiles&) = delete;
    DosFiles& operator=(const DosFiles&) = delete;

    struct OpenResult {
        int16_t handle = -1;  // -1 on failure; for OF_PARSE, OF_EXIST and OF_DELETE see open()
        uint16_t error = 0;   // the DOS error code on failure
        std::string qualified;
    };
    // OpenFile's work, by its style bits. A bare name is searched for in the current directory
    // (the windows directory), the windows directory and the system directory; a created file
    // with a bare name goes to the current directory. A read-only file cannot be opened for
    // writing, nor created anew.
    OpenResult open(const std::string& name, uint16_t style);
    int32_t seek(int16_t handle, int32_t offset, int16_t origin);
    // -1 on a bad handle or a handle without that access. A write of 0 bytes truncates the
    // file at the current position, as DOS does. A write that stores fewer bytes than asked
    // (a full disk) answers the count stored, and from then on the handle writes nothing.
    int32_t read(int16_t handle, void* buffer, uint16_t bytes);
    int32_t write(int16_t handle, const void* buffer, uint16_t bytes);
    // False on a bad handle, and when what the handle wrote could not be put in place.
    bool close(int16_t handle);
    // DOS function 56h: answers 0 or the DOS error code. The new name must not exist.
    uint16_t rename(const std::string& from, const std::string& to);

    // --- For tests and tools ---
    struct OpenCall {
        std::string name;
        uint16_t style;
        int16_t handle;  // what OpenFile answered
        std::string qualified;
    };
    const std::vector<OpenCall>& opens() const { return opens_; }
    size_t openHandles() const { return handles_.size(); }
    // The n-th open from now (1 = the next) fails with the given DOS error.
    void failOpen(unsigned n, uint16_t error = kDosAccessDenied) {
        failOpenAt_ = n;
        failOpenError_ = error;
    }
    // The next read returns at most `bytes`.
    void shortRead(uint16_t bytes) { shortRead_ = bytes; }
    // The next write stores at most `bytes` and answers that count: the disk is full.
    void shortWrite(uint16_t bytes) { shortWrite_ = bytes; }

private:
    struct Handle {
        std::string qualified;
        std::filesystem::path path;  // the host file of the name
        uint16_t access = 0;         // OF_READ, OF_WRITE, OF_READWRITE
        uint16_t sharing = 0;
        std::unique_ptr<DosFileSystem::HeldFile> held;       // the file as it stands; none if new
        std::unique_ptr<DosFileSystem::Replacement> shadow;  // the new text, once written
        uint64_t position = 0;
        bool failed = false;  // a write failed: the close puts nothing in place
    };
    std::optional<std::string> resolve(const std::string& name, bool create) const;
    bool exists(const std::string& qualified) const;
    bool sharingAllows(const std::string& qualified, uint16_t access, uint16_t sharing) const;
    bool isOpen(const std::string& qualified) const;
    bool startShadow(Handle& h, bool copy);
    void fail(Handle& h, const std::string& reason);

    DosFileSystem& fs_;
    std::map<int16_t, Handle> handles_;
    std::vector<OpenCall> opens_;
    unsigned failOpenAt_ = 0;
    uint16_t failOpenError_ = kDosAccessDenied;
    std::optional<uint16_t> shortRead_;
    std::optional<uint16_t> shortWrite_;
};

}  // namespace oxal::win16
