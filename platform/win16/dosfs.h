// The PC's drive C as Windows sees it: C:\WINDOWS is the machine's windows directory on the
// host, C:\WINDOWS\SYSTEM its system directory. Names are matched without regard to case, as
// DOS does. Paths that leave the windows directory (other drives, "..") are refused.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace oxal::win16 {

class DosFileSystem {
public:
    explicit DosFileSystem(std::filesystem::path windowsDirectory);

    const std::filesystem::path& windowsDirectory() const { return windir_; }
    static constexpr const char* kWindowsDirectory = "C:\\WINDOWS";
    static constexpr const char* kSystemDirectory = "C:\\WINDOWS\\SYSTEM";

    // The host file for a DOS path. A bare name (no drive, no backslash) is looked up in the
    // windows directory, as the profile functions do. Answers nothing for a path outside it.
    std::optional<std::filesystem::path> hostPath(const std::string& dosPath) const;
    // The fully qualified DOS name of a path that hostPath accepts, in capitals.
    std::optional<std::string> qualify(const std::string& dosPath) const;

private:
    std::filesystem::path windir_;
};

}  // namespace oxal::win16
