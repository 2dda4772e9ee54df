// oxal install and oxal remove: the host's DRV_INSTALL and DRV_REMOVE to the driver, and what
// they changed in SETUP.INF and SYSTEM.INI.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot.h"
#include "commands.h"
#include "options.h"
#include "machine.h"
#include "mmhost.h"
#include "win16user.h"

namespace oxal::cli {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The lines of `before` missing from `after`, and those of `after` that are new, in file order:
// a longest common subsequence of lines (the files are small).
void Difference(const std::vector<std::string>& before, const std::vector<std::string>& after,
                std::vector<std::string>& removed, std::vector<std::string>& added) {
    size_t n = before.size(), m = after.size();
    std::vector<std::vector<uint32_t>> common(n + 1, std::vector<uint32_t>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            common[i][j] = before[i] == after[j] ? common[i + 1][j + 1] + 1
                                                 : std::max(common[i + 1][j], common[i][j + 1]);
    size_t i = 0, j = 0;
    while (i < n && j < m) {
        // Of two equal lines the later one is taken as kept: a deleted section shows whole.
        if (common[i + 1][j] == common[i][j]) {
            removed.push_back(before[i++]);
        } else if (before[i] == after[j]) {
            ++i;
            ++j;
        } else if (common[i + 1][j] >= common[i][j + 1]) {
            removed.push_back(before[i++]);
        } else {
            added.push_back(after[j++]);
        }
    }
    for (; i < n; ++i) removed.push_back(before[i]);
    for (; j < m; ++j) added.push_back(after[j]);
}

struct FileChange {
    std::string name;
    fs::path path;
    std::vector<std::string> before, removed, added;
};

struct Options {
    CommonOptions common;
    bool install = true;
};

int Run(const Options& o) {
    auto windir = ResolveWindowsDirectory(o.common.windir);
    if (!windir) return 2;
    Machine machine(StandardMachineOptions(*windir));
    if (!machine.midiDriver()) {
        std::fprintf(stderr, "oxal: the multimedia system found no oxalmid.drv to load\n");
        return 1;
    }
    std::vector<FileChange> files = {
        {"SYSTEM.INI", *windir / "SYSTEM.INI", {}, {}, {}},
        {"SYSTEM\\SETUP.INF", *windir / "SYSTEM" / "SETUP.INF", {}, {}, {}}};
    for (auto& f : files) f.before = Lines(f.path);
    LRESULT result = machine.sendDriverMessage(o.install ? DRV_INSTALL : DRV_REMOVE, 0, 0);
    for (auto& f : files) Difference(f.before, Lines(f.path), f.removed, f.added);
    const auto& boxes = machine.user().messageBoxes;

    if (o.common.json) {
        std::printf("{\"message\":\"%s\",\"result\":%d,\"restart\":%s,\"files\":[",
                    o.install ? "DRV_INSTALL" : "DRV_REMOVE", static_cast<int>(result),
                    result == DRVCNF_RESTART ? "true" : "false");
        for (size_t i = 0; i < files.size(); ++i) {
            std::printf("%s{\"file\":%s,\"removed\":[", i ? "," : "",
                        Json(files[i].path.string()).c_str());
            for (size_t k = 0; k < files[i].removed.size(); ++k)
                std::printf("%s%s", k ? "," : "", Json(files[i].removed[k]).c_str());
            std::printf("],\"added\":[");
            for (size_t k = 0; k < files[i].added.size(); ++k)
                std::printf("%s%s", k ? "," : "", Json(files[i].added[k]).c_str());
            std::printf("]}");
        }
        std::printf("],\"messageBoxes\":[");
        for (size_t i = 0; i < boxes.size(); ++i)
            std::printf("%s{\"caption\":%s,\"text\":%s,\"style\":%u}", i ? "," : "",
                        Json(boxes[i].caption).c_str(), Json(boxes[i].text).c_str(),
                        boxes[i].style);
        std::printf("]}\n");
        return 0;
    }

    std::printf("%s sent to oxalmid.drv: answered %d\n", o.install ? "DRV_INSTALL" : "DRV_REMOVE",
                static_cast<int>(result));
    bool changed = false;
    for (const auto& f : files) {
        if (f.removed.empty() && f.added.empty()) continue;
        changed = true;
        std::printf("%s\n", f.path.string().c_str());
        for (const auto& line : f.removed) std::printf("  - %s\n", line.c_str());
        for (const auto& line : f.added) std::printf("  + %s\n", line.c_str());
    }
    if (!changed) std::printf("No file changed.\n");
    for (const auto& box : boxes)
        std::printf("Message box \"%s\": %s\n", box.caption.c_str(), box.text.c_str());
    if (result == DRVCNF_RESTART)
        std::printf("Restart needed: the change takes effect when Windows starts again.\n");
    return 0;
}

void Register(CLI::App& app, Context& context, bool install) {
    auto o = std::make_shared<Options>();
    o->install = install;
    CLI::App* cmd =
        install ? app.add_subcommand("install",
                                     "Install the driver: its setup entry goes into SETUP.INF")
                : app.add_subcommand("remove",
                                     "Remove the driver: its virtual device line and settings "
                                     "leave SYSTEM.INI");
    cmd->add_option("--windir", o->common.windir,
                    "Windows directory to use (default: the per-user data folder)");
    cmd->add_flag("--json", o->common.json, "Print one JSON object instead of text");
    cmd->callback([o, &context] { context.exitCode = Run(*o); });
}

}  // namespace

void RegisterInstall(CLI::App& app, Context& context) {
    Register(app, context, true);
}
void RegisterRemove(CLI::App& app, Context& context) {
    Register(app, context, false);
}

}  // namespace oxal::cli
