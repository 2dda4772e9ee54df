#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "boot.h"
#include "options.h"
#include "win16/dosfs.h"

namespace oxal::cli {

// A SYSTEM.INI that cannot be read would look to the driver like one without its section.
static bool SystemIniReadable(const std::filesystem::path& dir) {
    if (auto ini = win16::DosFileSystem(dir).hostPath("SYSTEM.INI")) {
        int fd = open(ini->c_str(), O_RDONLY | O_CLOEXEC);
        char byte;
        if (fd < 0 || read(fd, &byte, 1) < 0) {
            Complain(ini->string() + ": cannot be read: " + std::strerror(errno));
            if (fd >= 0) close(fd);
            return false;
        }
        close(fd);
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

namespace {
struct Registered {
    const char* name;
    int rank;
    CommandRegistrar registrar;
};
std::vector<Registered>& Registry() {
    static std::vector<Registered> registry;
    return registry;
}
}  // namespace

CommandRegistration::CommandRegistration(const char* name, int rank, CommandRegistrar registrar) {
    Registry().push_back({name, rank, registrar});
}

void RegisterCommands(CLI::App& app, Context& context) {
    std::vector<Registered> all = Registry();
    std::stable_sort(all.begin(), all.end(),
                     [](const Registered& a, const Registered& b) { return a.rank < b.rank; });
    for (const auto& r : all) r.registrar(app, context);
}

}  // namespace oxal::cli
