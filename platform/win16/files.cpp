#include "win16/files.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "machine.h"
#include "win16file.h"

namespace oxal::win16 {

namespace fs = std::filesystem;

namespace {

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

bool IsBareName(const std::string& name) {
    return name.find_first_of("\\/:") == std::string::npos;
}

}  // namespace

DosFiles::~DosFiles() {
    for (auto& [handle, h] : handles_) std::fclose(h.file);
}

std::optional<std::string> DosFiles::resolve(const std::string& name, bool create) const {
    if (!IsBareName(name)) return fs_.qualify(name);
    // The current directory is the windows directory; then the windows directory itself and
    // the system directory, as the search for files goes.
    std::optional<std::string> inWindows = fs_.qualify(name);
    if (!inWindows) return std::nullopt;
    if (create || exists(*inWindows)) return inWindows;
    std::optional<std::string> inSystem =
        fs_.qualify(std::string(DosFileSystem::kSystemDirectory) + "\\" + name);
    if (inSystem && exists(*inSystem)) return inSystem;
    return inWindows;
}

bool DosFiles::exists(const std::string& qualified) const {
    std::optional<fs::path> host = fs_.hostPath(qualified);
    std::error_code ec;
    return host && fs::is_regular_file(*host, ec);
}

bool DosFiles::isOpen(const std::string& qualified) const {
    for (const auto& [handle, h] : handles_)
        if (h.qualified == qualified) return true;
    return false;
}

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
    if (failOpenAt_ && --failOpenAt_ == 0) {
        r.error = failOpenError_;
        return finish(r);
    }
    if (style & OF_PARSE) {
        r.handle = 0;
        return finish(r);
    }
    std::optional<fs::path> host = fs_.hostPath(r.qualified);
    if (style & OF_DELETE) {
        std::error_code ec;
        if (!exists(r.qualified)) {
            r.error = kDosFileNotFound;
        } else if (isOpen(r.qualified)) {
            r.error = kDosSharingViolation;
        } else if (!fs::remove(*host, ec) || ec) {
            r.error = kDosAccessDenied;
        } else {
            r.handle = 1;
        }
        return finish(r);
    }
    uint16_t access = create ? OF_READWRITE : static_cast<uint16_t>(style & 0x0003);
    uint16_t sharing = style & 0x0070;
    if (!create && !exists(r.qualified)) {
        r.error = kDosFileNotFound;
        return finish(r);
    }
    if (!sharingAllows(r.qualified, access, sharing)) {
        r.error = kDosSharingViolation;
        return finish(r);
    }
    const char* mode = create ? "w+b" : access == OF_READ ? "rb" : "r+b";
    std::FILE* f = std::fopen(host->c_str(), mode);
    if (!f) {
        r.error = kDosAccessDenied;
        return finish(r);
    }
    if (style & OF_EXIST) {
        std::fclose(f);
        r.handle = 1;
        return finish(r);
    }
    int16_t handle = 5;  // 0 to 4 are the standard DOS devices
    while (handles_.count(handle)) ++handle;
    handles_[handle] = Handle{f, r.qualified, access, sharing};
    r.handle = handle;
    return finish(r);
}

int32_t DosFiles::seek(int16_t handle, int32_t offset, int16_t origin) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || origin < 0 || origin > 2) return -1;
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    if (std::fseek(it->second.file, offset, whence) != 0) return -1;
    return static_cast<int32_t>(std::ftell(it->second.file));
}

int32_t DosFiles::read(int16_t handle, void* buffer, uint16_t bytes) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || !(Uses(it->second.access) & kReads)) return -1;
    if (shortRead_) {
        if (*shortRead_ < bytes) bytes = *shortRead_;
        shortRead_.reset();
    }
    std::fseek(it->second.file, 0, SEEK_CUR);  // switching between reading and writing
    return static_cast<int32_t>(std::fread(buffer, 1, bytes, it->second.file));
}

int32_t DosFiles::write(int16_t handle, const void* buffer, uint16_t bytes) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || !(Uses(it->second.access) & kWrites)) return -1;
    std::FILE* f = it->second.file;
    std::fseek(f, 0, SEEK_CUR);
    if (bytes == 0) {
        std::fflush(f);
        long at = std::ftell(f);
        std::optional<fs::path> host = fs_.hostPath(it->second.qualified);
        std::error_code ec;
        if (host) fs::resize_file(*host, static_cast<uintmax_t>(at), ec);
        return ec ? -1 : 0;
    }
    if (shortWrite_) {
        if (*shortWrite_ < bytes) bytes = *shortWrite_;
        shortWrite_.reset();
    }
    size_t n = std::fwrite(buffer, 1, bytes, f);
    std::fflush(f);
    return static_cast<int32_t>(n);
}

bool DosFiles::close(int16_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    std::fclose(it->second.file);
    handles_.erase(it);
    return true;
}

uint16_t DosFiles::rename(const std::string& from, const std::string& to) {
    std::optional<std::string> a = resolve(from, false), b = resolve(to, true);
    if (!a || !b) return kDosFileNotFound;
    if (!exists(*a)) return kDosFileNotFound;
    if (exists(*b)) return kDosAccessDenied;
    if (isOpen(*a)) return kDosSharingViolation;
    std::error_code ec;
    fs::rename(*fs_.hostPath(*a), *fs_.hostPath(*b), ec);
    return ec ? kDosAccessDenied : 0;
}

}  // namespace oxal::win16

using oxal::Machine;

HFILE OpenFile(const char* fileName, OFSTRUCT* of, UINT style) {
    oxal::win16::DosFiles& files = Machine::current().dosFiles();
    std::string name = (style & OF_REOPEN) && of ? of->szPathName : fileName ? fileName : "";
    oxal::win16::DosFiles::OpenResult r = files.open(name, style);
    if (of) {
        of->cBytes = sizeof(OFSTRUCT);
        of->fFixedDisk = 1;
        of->nErrCode = r.error;
        std::memset(of->szPathName, 0, sizeof of->szPathName);
        std::strncpy(of->szPathName, r.qualified.c_str(), sizeof of->szPathName - 1);
    }
    return r.handle < 0 ? HFILE_ERROR : r.handle;
}

LONG _llseek(HFILE file, LONG offset, int16_t origin) {
    return Machine::current().dosFiles().seek(file, offset, origin);
}

UINT _lread(HFILE file, void* buffer, UINT bytes) {
    return static_cast<UINT>(Machine::current().dosFiles().read(file, buffer, bytes));
}

UINT _lwrite(HFILE file, const void* buffer, UINT bytes) {
    return static_cast<UINT>(Machine::current().dosFiles().write(file, buffer, bytes));
}

HFILE _lclose(HFILE file) {
    return Machine::current().dosFiles().close(file) ? 0 : HFILE_ERROR;
}
