// The help that ships with the driver as OXALMID.HLP. The help engine of this platform reads
// plain text.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "win16/dosfs.h"
#include "win16/user.h"

namespace oxal::win16 {

static const char kOxalmidHelp[] =
    "OXAL Serial Midi Driver\n"
    "\n"
    "The driver sends and receives MIDI through a serial port of the PC.\n"
    "\n"
    "Com Ports: choose the port your MIDI interface or instrument is connected\n"
    "to. Ports that the communications driver does not know are greyed out.\n"
    "Windows must be restarted before a new port is used.\n"
    "\n"
    "Advanced: the serial line settings.\n"
    "  Baud Rate  the speed in bits per second. The arrows step through the\n"
    "             rates the serial port can make (115200 divided by a whole\n"
    "             number); a typed rate is rounded up to the next of them.\n"
    "             MIDI interfaces for PCs usually run at 38400.\n"
    "  Data Bits, Stop Bits, Parity: the character format, 8, 1 and NONE\n"
    "             for MIDI.\n"
    "The advanced settings are saved when you press OK in Advanced Settings\n"
    "and are used the next time the driver is enabled.\n";

std::string HelpFileText(const std::string& file) {
    const char* name = file.c_str();
    for (const char* p = name; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    return strcasecmp(name, "OXALMID.HLP") == 0 ? kOxalmidHelp : "";
}

// The text of a help file on the disk. Only a plain file is one: a pipe or a device in its
// place would hold the engine waiting for a writer, or give text without end.
static bool ReadHelpFile(const std::filesystem::path& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    text.clear();
    char buffer[65536];
    for (ssize_t n; file && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            file = false;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return file;
}

BOOL ShowHelp(User& user, DosFileSystem& disk, HWND window, const char* helpFile, UINT command,
              DWORD data) {
    std::string file = helpFile ? helpFile : "";
    user.helpCalls.push_back({window, file, command, data});
    if (command == HELP_QUIT) return 1;
    // A help file on the disk wins; otherwise the engine shows the one that ships with the
    // driver.
    std::string text;
    for (const std::string& name : {file, std::string("C:\\WINDOWS\\SYSTEM\\") + file}) {
        auto host = disk.hostPath(name);
        if (host && ReadHelpFile(*host, text)) break;
    }
    if (text.empty()) text = HelpFileText(file);
    if (text.empty()) return 0;
    if (auto* input = user.dialogs().input()) input->showText(file, text);
    return 1;
}

}  // namespace oxal::win16
