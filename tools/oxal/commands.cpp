#include "commands.h"

#include <cstdio>

#include "boot.h"

namespace oxal::cli {

std::optional<std::filesystem::path> ResolveWindowsDirectory(const std::string& windir) {
    std::filesystem::path dir =
        windir.empty() ? DefaultWindowsDirectory() : std::filesystem::path(windir);
    if (auto error = PrepareWindowsDirectory(dir)) {
        std::fprintf(stderr, "oxal: %s\n", error->c_str());
        return std::nullopt;
    }
    return dir;
}

}  // namespace oxal::cli
