/*
 * Turns the directory given to a command, or the default when the string is empty, into a Windows
 * directory it can work with. One route prepares the directory and the other only checks it; both
 * then probe its SYSTEM.INI by opening it and reading a byte. A step that fails reports its reason
 * through Complain and gives an empty result, so the caller has nothing left to print.
 */
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot.h"
#include "options.h"
#include "win16/dosfs.h"

namespace oxal::cli {

// A SYSTEM.INI that cannot be read would look to the driver like one without its section.
static bool SystemIniReadable(const std::filesystem::path& dir) {
    if (auto ini = win16::DosFileSystem(dir).hostPath("SYSTEM.INI")) {
        // Without waiting: a pipe in its place would hold the command until something writes.
        int fd = open(ini->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        char byte;
        struct stat st {};
        // An empty file passes, since a read of 0 bytes is not an error. Anything but a regular
        // file skips the read and is refused by its type below.
        if (fd < 0 || fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && read(fd, &byte, 1) < 0)) {
            Complain(ini->string() + ": cannot be read: " + std::strerror(errno));
            if (fd >= 0) close(fd);
            return false;
        }
        close(fd);
        if (!S_ISREG(st.st_mode)) {
            Complain(ini->string() + ": cannot be read: " +
                     (S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
            return false;
        }
    }
    return true;
}

std::optional<std::filesystem::path> ResolveWindowsDirectory(const std::string& windir) {
    std::filesystem::path dir =
        windir.empty() ? DefaultWindowsDirectory() : std::filesystem::path(windir);
    if (auto error = PrepareWindowsDirectory(dir)) {
        Complain(*error);
        return std::nullopt;
    }
    if (!SystemIniReadable(dir)) return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> FindWindowsDirectory(const std::string& windir) {
    std::filesystem::path dir =
        windir.empty() ? DefaultWindowsDirectory() : std::filesystem::path(windir);
    if (auto error = CheckWindowsDirectory(dir)) {
        Complain(*error);
        return std::nullopt;
    }
    if (!SystemIniReadable(dir)) return std::nullopt;
    return dir;
}

}  // namespace oxal::cli
