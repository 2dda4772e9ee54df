// oxal install and oxal remove: the host's DRV_INSTALL and DRV_REMOVE to the driver, and what
// they changed in SETUP.INF and SYSTEM.INI. What changed is what the machine's drive recorded
// as each file was replaced (the lines the driver cut out or wrote), not a comparison made
// afterwards; a run that changed nothing says why.
#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "boot.h"
#include "commands.h"
#include "machine.h"
#include "mmhost.h"
#include "options.h"
#include "setup/ini.h"
#include "win16user.h"

namespace oxal::cli {

namespace {

namespace fs = std::filesystem;

// Sends one install or remove message to the driver in an emulated Windows machine and reports the
// effect as text or JSON. Register binds a subcommand to Run, which builds the machine, notes how
// long the drive's change and failure lists already are, sends the message, and sorts the newer
// entries into one FileReport per file. NothingChanged and DeviceLineLeft then help to choose the
// Outcome, whose line closes the report and whose status becomes the exit code.
constexpr const char* kSystemIni = "C:\\WINDOWS\\SYSTEM.INI";
constexpr const char* kSetupInf = "C:\\WINDOWS\\SYSTEM\\SETUP.INF";
// The text starts with a space, which NothingChanged skips with substr(1) before comparing it with
// the value looked up. The rest must match exactly, letter case and commas included.
constexpr const char* kSetupValue =
    " 1:oxalmid.drv, \"MIDI\", \"OXAL Serial Midi Driver\",1:oxalvxd.386,,";

// What one message did to one file. dosName is the key that the drive's change records are matched
// on, while path is the host's name for the same file, used for display and for stat.
struct FileReport {
    const char* dosName;
    fs::path path;
    std::vector<std::string> removed, added;
    // Kept apart from the line lists, so a file whose change recorded no lines still counts as
    // replaced.
    bool replaced = false;
};

struct Options {
    CommonOptions common;
    bool install = true;
};

// Why a run that changed nothing changed nothing, and whether that is a failure.
struct Outcome {
    std::string line;
    int status = 0;
};

// The causes are tested in order: a failed write first, since it explains the missing change
// whatever the file holds, then the causes particular to the command. The target is SETUP.INF for
// an install and SYSTEM.INI for a removal. Status 0 means that the wanted state was already there.
Outcome NothingChanged(const Options& o, Machine& machine, const FileReport& target,
                       const std::vector<win16::FileFailure>& failures) {
    std::string path = target.path.string();
    if (!failures.empty())
        return {"Nothing changed: " + failures.front().path.string() +
                    " could not be written: " + failures.front().reason + ".",
                1};
    if (o.install) {
        std::string value;
        // A missing key and a key with another value both fall through to the failure below; only
        // the exact entry makes a repeated install succeed.
        if (machine.profiles().lookup("Installable.Drivers", "OXALMID", &value, kSetupInf) &&
            value == std::string(kSetupValue).substr(1))
            return {"Nothing changed: " + path +
                        " already holds the setup entry; no restart "
                        "needed.",
                    0};
        return {"Nothing changed: the driver did not write " + path + ".", 1};
    }
    struct stat st {};
    // A file of exactly kIniMaxLength bytes is within the limit; only a longer one is reported
    // here.
    if (::stat(target.path.c_str(), &st) == 0 && st.st_size > kIniMaxLength)
        return {"Nothing changed: " + path + " is " + std::to_string(st.st_size) +
                    " bytes long, and the driver edits files of at most " +
                    std::to_string(kIniMaxLength) + " bytes.",
                1};
    return {"Nothing changed: " + path +
                " holds no device=oxalvxd.386 line in [386Enh] and no [OXALMID.DRV] section; "
                "there was nothing to remove.",
            0};
}

// A device line of [386Enh] that still loads OXALVXD after a removal, as the kernel reads the
// section (any letter case, a path in front of the name); empty when none does.
std::string DeviceLineLeft(Machine& machine) {
    // The device key repeats within the section, so every value has to be looked at, not just the
    // first.
    for (const std::string& device : machine.profiles().values("386Enh", "device", kSystemIni)) {
        // Cuts after the last separator. In C:\WINDOWS\SYSTEM\OXALVXD.386 that is the backslash at
        // index 17, so the name starts at 18; C:oxalvxd.386 is cut at the colon, index 1. A bare
        // name is taken whole.
        size_t cut = device.find_last_of("\\/:");
        std::string file = cut == std::string::npos ? device : device.substr(cut + 1);
        // Returns the value as written, path and letter case included, so that the user can find
        // the line in the file.
        if (strcasecmp(file.c_str(), "oxalvxd.386") == 0) return device;
    }
    return "";
}

int Run(const Options& o) {
    auto windir = FindWindowsDirectory(o.common.windir);
    if (!windir) return 2;
    Machine machine(StandardMachineOptions(*windir));
    if (!machine.midiDriver()) {
        Complain("the multimedia system found no oxalmid.drv to load");
        return 1;
    }
    win16::DosFileSystem& drive = machine.files();
    // The order matters: further down, files[0] is taken as SYSTEM.INI and files[1] as SETUP.INF.
    std::vector<FileReport> files = {{kSystemIni, *drive.hostPath(kSystemIni), {}, {}},
                                     {kSetupInf, *drive.hostPath(kSetupInf), {}, {}}};
    // Taken after the machine is up and before the message goes out, so that earlier entries are
    // not credited to the message. With 2 changes before and 3 after, only index 2 is read.
    size_t changesBefore = drive.changes().size(), failuresBefore = drive.failures().size();
    LRESULT result = machine.sendDriverMessage(o.install ? DRV_INSTALL : DRV_REMOVE, 0, 0);

    bool changed = false;
    // A change to a file other than these two leaves changed false. When one file is replaced more
    // than once, its lines add up in the order of the changes.
    for (size_t i = changesBefore; i < drive.changes().size(); ++i) {
        const win16::FileChange& c = drive.changes()[i];
        for (auto& f : files) {
            if (c.file != f.dosName) continue;
            f.replaced = changed = true;
            f.removed.insert(f.removed.end(), c.removed.begin(), c.removed.end());
            f.added.insert(f.added.end(), c.added.begin(), c.added.end());
        }
    }
    std::vector<win16::FileFailure> failures(drive.failures().begin() + failuresBefore,
                                             drive.failures().end());
    Outcome outcome;
    // The driver removes one line written exactly device=oxalvxd.386; Windows would go on
    // loading OXALVXD from any other that names it, now without its settings.
    std::string left = o.install || !failures.empty() ? "" : DeviceLineLeft(machine);
    // The order of the cases decides the summary. A leftover device line is only looked for on a
    // removal without failures, so that case and the failure case cannot both apply.
    if (!changed) {
        outcome = NothingChanged(o, machine, files[o.install ? 1 : 0], failures);
        // Only a harmless outcome is overruled: a file too long to edit keeps its own message,
        // which names the actual obstacle.
        if (outcome.status == 0 && !left.empty())
            outcome = {"Nothing changed, and " + files[0].path.string() +
                           " still loads OXALVXD: its [386Enh] names " + Printable(left) +
                           " in a device line that the driver does not remove (it removes only "
                           "a line written exactly device=oxalvxd.386); take that line out by "
                           "hand.",
                       1};
    } else if (!left.empty()) {
        outcome = {"Changed, but " + files[0].path.string() +
                       " still loads OXALVXD: its [386Enh] names " + Printable(left) +
                       " in a device line. The driver removes one line written exactly "
                       "device=oxalvxd.386 each run: run oxal remove again for another such "
                       "line, or take the line out by hand.",
                   1};
    } else if (!failures.empty()) {
        outcome = {
            "Changed, but " + failures.front().path.string() + ": " + failures.front().reason + ".",
            1};
    } else {
        outcome = {"Restart needed: the change takes effect when Windows starts again.", 0};
    }
    const auto& boxes = machine.user().messageBoxes;

    // Both files are listed here even when untouched, with empty arrays, whereas the text report
    // skips them. The restart field follows changed alone, so it is true even when the run ends
    // with status 1. Json supplies the quotes around its strings, which is why those places in the
    // formats have none.
    if (o.common.json) {
        std::printf("{\"message\":\"%s\",\"result\":%d,\"changed\":%s,\"restart\":%s,\"files\":[",
                    o.install ? "DRV_INSTALL" : "DRV_REMOVE", static_cast<int>(result),
                    changed ? "true" : "false", changed ? "true" : "false");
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
        std::printf("],\"failures\":[");
        for (size_t i = 0; i < failures.size(); ++i)
            std::printf("%s{\"file\":%s,\"reason\":%s}", i ? "," : "",
                        Json(failures[i].path.string()).c_str(), Json(failures[i].reason).c_str());
        std::printf("],\"messageBoxes\":[");
        for (size_t i = 0; i < boxes.size(); ++i)
            std::printf("%s{\"caption\":%s,\"text\":%s,\"style\":%u}", i ? "," : "",
                        Json(boxes[i].caption).c_str(), Json(boxes[i].text).c_str(),
                        boxes[i].style);
        std::printf("],\"summary\":%s}\n", Json(outcome.line).c_str());
        return outcome.status;
    }

    // The driver's answer is only shown; the exit status comes from the outcome.
    std::printf("%s sent to oxalmid.drv: answered %d\n", o.install ? "DRV_INSTALL" : "DRV_REMOVE",
                static_cast<int>(result));
    for (const auto& f : files) {
        if (!f.replaced) continue;
        std::printf("%s\n", f.path.string().c_str());
        for (const auto& line : f.removed) std::printf("  - %s\n", Printable(line).c_str());
        for (const auto& line : f.added) std::printf("  + %s\n", Printable(line).c_str());
    }
    for (const auto& box : boxes)
        std::printf("Message box \"%s\": %s\n", box.caption.c_str(), box.text.c_str());
    std::printf("%s\n", outcome.line.c_str());
    return outcome.status;
}

void Register(CLI::App& app, Context& context, bool install) {
    // The options are bound to fields of this object and filled in after Register has returned.
    // The callback's copy of the pointer keeps it alive until then; context is held by reference
    // and must outlive the parse.
    auto o = std::make_shared<Options>();
    o->install = install;
    CLI::App* cmd =
        install ? app.add_subcommand("install",
                                     "Install the driver: its setup entry goes into SETUP.INF")
                : app.add_subcommand("remove",
                                     "Remove the driver: its virtual device line and settings "
                                     "leave SYSTEM.INI");
    AddWindirOption(cmd, o->common.windir);
    AddJsonFlag(cmd, o->common.json);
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
