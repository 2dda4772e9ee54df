#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <vector>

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

std::optional<std::filesystem::path> FindWindowsDirectory(const std::string& windir) {
    std::filesystem::path dir =
        windir.empty() ? DefaultWindowsDirectory() : std::filesystem::path(windir);
    if (auto error = CheckWindowsDirectory(dir)) {
        std::fprintf(stderr, "oxal: %s\n", error->c_str());
        return std::nullopt;
    }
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
