// oxal install and oxal remove on the files users really have, run as a user runs them: each
// file ends changed exactly as the driver's installation and removal say, or byte for byte as
// it was; the exit status and the last line say which. Several runs at once on one directory
// end as some order of them would, and a run killed at any moment leaves the old text or the
// new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace oxal::testing {
namespace {

namespace fs = std::filesystem;

struct CommandRun {
    int status = -1;
    std::string out, err;
};

// Starts the command; `fileLimit` caps the size of any file it writes, as a full disk does
// (writes past it fail with EFBIG rather than killing it). Everything the child needs is made
// before the fork: other threads may be starting runs too.
pid_t Start(const std::vector<std::string>& args, int out, int err, uint64_t fileLimit = 0) {
    std::vector<std::string> all = {OXAL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    dup2(out, 1);
    dup2(err, 2);
    if (fileLimit) {
        rlimit limit{fileLimit, fileLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
    }
    execv(OXAL_BINARY, argv.data());
    _exit(127);
}

CommandRun Oxal(const std::vector<std::string>& args, uint64_t fileLimit = 0) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = Start(args, out[1], err[1], fileLimit);
    close(out[1]);
    close(err[1]);
    CommandRun r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string LastLine(const std::string& text) {
    size_t end = text.size();
    if (end && text[end - 1] == '\n') --end;
    size_t begin = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(begin == std::string::npos || end == 0 ? 0 : begin + 1,
                       end - (begin == std::string::npos ? 0 : begin + 1));
}

// Every entry under the directory, links as links, with its bytes, for "nothing else changed".
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).string() + (e.is_symlink() ? " ->" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

void NoWriteBits(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

const std::string kNul("\0", 1);
const std::string kEntry =
    "OXALMID= 1:oxalmid.drv, \"MIDI\", \"OXAL Serial Midi Driver\",1:oxalvxd.386,,";
const std::string kInstalled = Crlf(
    "[boot]\nshell=progman.exe\n[386Enh]\ndevice=*vcd\ndevice=oxalvxd.386\n[OXALMID.DRV]\n"
    "SerialPort=1\n");
const std::string kRemoved = Crlf("[boot]\nshell=progman.exe\n[386Enh]\ndevice=*vcd\n");

// A SYSTEM.INI of `size` bytes: the device line, blank lines, and the settings at the end.
const std::string kDeviceHead = Crlf("[386Enh]\ndevice=oxalvxd.386\n");
const std::string kSettingsTail = Crlf("[OXALMID.DRV]\nSerialPort=1\n");
std::string Blanks(size_t size) {
    size_t n = size - kDeviceHead.size() - kSettingsTail.size();
    std::string blanks;
    while (blanks.size() + 2 <= n) blanks += "\r\n";
    if (blanks.size() < n) blanks += "\n";
    return blanks;
}
std::string BlankLines(size_t size) {
    return kDeviceHead + Blanks(size) + kSettingsTail;
}

struct FileCase {
    const char* name;
    bool install;
    std::function<void(const fs::path& windir)> prepare;  // after SYSTEM.INI is kInstalled
    // What the file the command changes (SETUP.INF for install, SYSTEM.INI for remove) holds
    // afterwards, read through a link; nothing: exactly as it was before the run.
    std::optional<std::string> after;
    int status;
    std::string lastLine;  // its start
    uint64_t fileLimit = 0;
};

void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class CraftedFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(CraftedFiles, EndChangedExactlyAsTheDriverSaysOrAsTheyWere) {
    const FileCase& c = GetParam();
    WindowsDirectory w("");
    w.write("SYSTEM.INI", kInstalled);
    c.prepare(w.path());
    fs::path file = w.path() / (c.install ? "SYSTEM/SETUP.INF" : "SYSTEM.INI");
    std::optional<std::string> before;
    if (fs::exists(file)) before = w.read(c.install ? "SYSTEM/SETUP.INF" : "SYSTEM.INI");
    std::vector<std::string> entries = Listing(w.path());

    CommandRun r =
        Oxal({c.install ? "install" : "remove", "--windir", w.path().string()}, c.fileLimit);
    fs::permissions(w.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(w.path() / "SYSTEM", fs::perms::owner_all, fs::perm_options::add);

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string last = LastLine(c.status == 2 ? r.err : r.out);
    EXPECT_EQ(last.substr(0, c.lastLine.size()), c.lastLine) << r.out << r.err;
    if (c.status == 2) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    std::optional<std::string> now;
    if (fs::exists(file)) now = w.read(c.install ? "SYSTEM/SETUP.INF" : "SYSTEM.INI");
    EXPECT_EQ(now, c.after ? c.after : before);
    // Nothing else appeared or went: no temporary file, no default file, a link still a link.
    std::vector<std::string> after = Listing(w.path());
    if (c.install && !before && c.after) entries.push_back("SYSTEM/SETUP.INF");
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(after, entries);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CraftedFiles,
    ::testing::Values(
        FileCase{"RemoveLoneCrWithTheSettingsFirst", false,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM.INI",
                           "[OXALMID.DRV]\rSerialPort=1\r[386Enh]\rdevice=oxalvxd.386\r");
                 },
                 "[386Enh]\r", 0, "Restart needed"},
        FileCase{"InstallLoneCr", true,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM/SETUP.INF", "[Installable.Drivers]\rother=1\r[x]\rk=1\r");
                 },
                 "[Installable.Drivers]\rother=1\r" + kEntry + "\r[x]\rk=1\r", 0,
                 "Restart needed"},
        FileCase{"RemoveMixedEnds", false,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM.INI",
                           "[386Enh]\ndevice=oxalvxd.386\r\ndevice=*vcd\r[OXALMID.DRV]\r\n"
                           "SerialPort=1\n[x]\rk=1");
                 },
                 "[386Enh]\ndevice=*vcd\r[x]\rk=1", 0, "Restart needed"},
        FileCase{"InstallMixedEndsWithoutAFinalLineEnd", true,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM/SETUP.INF", "[a]\nk=1\r\n[b]\rj=2");
                 },
                 "[a]\nk=1\r\n[b]\rj=2\r\r[Installable.Drivers]\r" + kEntry, 0, "Restart needed"},
        FileCase{"RemoveNulBytes", false,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM.INI", "[boot]\r\nshell=prog" + kNul +
                                                 "man.exe\r\n[386Enh]\r\ndevice=oxalvxd.386\r\n" +
                                                 "[OXALMID.DRV]\r\nSerialPort=1\r\n");
                 },
                 "[boot]\r\nshell=prog" + kNul + "man.exe\r\n[386Enh]\r\n", 0, "Restart needed"},
        FileCase{"InstallNulBytes", true,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM/SETUP.INF",
                           "[Installable.Drivers]\r\nx=a" + kNul + "b\r\nOXALMID=old\r\n");
                 },
                 "[Installable.Drivers]\r\nx=a" + kNul + "b\r\n" + kEntry + "\r\n", 0,
                 "Restart needed"},
        FileCase{"RemoveWhereTheDeviceLineIsInCapitals", false,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM.INI",
                           Crlf("[386Enh]\ndevice=OXALVXD.386\n[OXALMID.DRV]\nSerialPort=1\n"));
                 },
                 Crlf("[386Enh]\ndevice=OXALVXD.386\n"), 1, "Changed, but "},
        FileCase{"RemoveWhereTheDeviceLineNamesAPath", false,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM.INI",
                           Crlf("[386enh]\ndevice = C:\\WINDOWS\\SYSTEM\\oxalvxd.386\n"));
                 },
                 std::nullopt, 1, "Nothing changed, and "},
        FileCase{"RemoveReadOnly", false,
                 [](const fs::path& d) { NoWriteBits(d / "SYSTEM.INI"); }, std::nullopt, 1,
                 "Nothing changed: "},
        FileCase{"InstallReadOnly", true,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM/SETUP.INF", "[Installable.Drivers]\r\nOXALMID=old\r\n");
                     NoWriteBits(d / "SYSTEM/SETUP.INF");
                 },
                 std::nullopt, 1, "Nothing changed: "},
        FileCase{"RemoveThroughASymbolicLink", false,
                 [](const fs::path& d) {
                     fs::create_directories(d / "real");
                     Write(d / "real/SYSTEM.INI", kInstalled);
                     fs::remove(d / "SYSTEM.INI");
                     fs::create_symlink("real/SYSTEM.INI", d / "SYSTEM.INI");
                 },
                 kRemoved, 0, "Restart needed"},
        FileCase{"InstallThroughASymbolicLink", true,
                 [](const fs::path& d) {
                     Write(d / "setup.real", "[x]\r\nk=1\r\n");
                     fs::create_symlink("../setup.real", d / "SYSTEM/SETUP.INF");
                 },
                 "[x]\r\nk=1\r\n\r\n[Installable.Drivers]\r\n" + kEntry + "\r\n", 0,
                 "Restart needed"},
        FileCase{"RemoveInAnUnwritableDirectory", false,
                 [](const fs::path& d) { NoWriteBits(d); }, std::nullopt, 1,
                 "Nothing changed: "},
        FileCase{"InstallInAnUnwritableDirectory", true,
                 [](const fs::path& d) { NoWriteBits(d / "SYSTEM"); }, std::nullopt, 1,
                 "Nothing changed: "},
        FileCase{"RemoveWithoutSystemIni", false,
                 [](const fs::path& d) { fs::remove(d / "SYSTEM.INI"); }, std::nullopt, 2,
                 "oxal: "},
        FileCase{"InstallWithoutSystemIni", true,
                 [](const fs::path& d) { fs::remove(d / "SYSTEM.INI"); }, std::nullopt, 2,
                 "oxal: "},
        FileCase{"InstallWithoutSetupInf", true, [](const fs::path&) {},
                 "[Installable.Drivers]\r\n" + kEntry + "\r\n", 0, "Restart needed"},
        FileCase{"RemoveFrom65KBOfBlankLines", false,
                 [](const fs::path& d) { Write(d / "SYSTEM.INI", BlankLines(65530)); },
                 Crlf("[386Enh]\n") + Blanks(65530), 0, "Restart needed"},
        FileCase{"RemoveFromALongerFile", false,
                 [](const fs::path& d) { Write(d / "SYSTEM.INI", BlankLines(65534)); },
                 std::nullopt, 1, "Nothing changed: "},
        FileCase{"RemoveOnAFullDisk", false,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM.INI", kInstalled + Crlf("[big]\n") +
                                                 std::string(300, ';') + "\r\n");
                 },
                 std::nullopt, 1, "Nothing changed: ", 200},
        FileCase{"InstallOnAFullDisk", true,
                 [](const fs::path& d) {
                     Write(d / "SYSTEM/SETUP.INF",
                           Crlf("[big]\n") + std::string(300, ';') + "\r\n");
                 },
                 std::nullopt, 1, "Nothing changed: ", 200}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

TEST(OxalInstallRemove, SayWhyNothingChanged) {
    WindowsDirectory w("[386Enh]\ndevice=*vcd\n");
    const std::string dir = w.path().string();
    CommandRun r = Oxal({"remove", "--windir", dir});
    EXPECT_EQ(r.status, 0);
    const std::string nothing = "Nothing changed: " + dir +
                                "/SYSTEM.INI holds no device=oxalvxd.386 line in [386Enh] and no "
                                "[OXALMID.DRV] section; there was nothing to remove.";
    EXPECT_EQ(r.out, "DRV_REMOVE sent to oxalmid.drv: answered 2\n" + nothing + "\n");
    r = Oxal({"remove", "--json", "--windir", dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"changed\":false,\"restart\":false"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"summary\":\"" + nothing + "\"}"), std::string::npos) << r.out;
    EXPECT_EQ(Oxal({"install", "--windir", dir}).status, 0);
    r = Oxal({"install", "--windir", dir});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(LastLine(r.out), "Nothing changed: " + dir +
                                   "/SYSTEM/SETUP.INF already holds the setup entry; no restart "
                                   "needed.");
    // A line with control bytes is shown with them written out.
    w.write("SYSTEM.INI", "[386Enh]\r\ndevice=oxalvxd.386\r\n[OXALMID.DRV]\r\nx=\x1b[2J\r\n");
    r = Oxal({"remove", "--windir", dir});
    EXPECT_NE(r.out.find("  - x=\\x1B[2J\n"), std::string::npos) << r.out;
    // JSON is UTF-8: a line in a Windows code page has its other bytes as Latin-1 characters,
    // and keeps what is UTF-8 already.
    w.write("SYSTEM.INI",
            "[386Enh]\r\ndevice=oxalvxd.386\r\n[OXALMID.DRV]\r\n; Gr\xFC\xDF"
            "e \xE2\x82\xAC \xE2\x82\r\n");
    r = Oxal({"remove", "--json", "--windir", dir});
    EXPECT_NE(r.out.find("\"; Gr\\u00fc\\u00dfe \xE2\x82\xAC \\u00e2\\u0082\""), std::string::npos)
        << r.out;
}

// A pipe where SYSTEM.INI or SETUP.INF should be is refused at once, never waited on for a
// writer that does not come; the pipe stays a pipe.
TEST(OxalInstallRemove, APipeInPlaceOfAFileIsRefusedWithoutWaiting) {
    struct Case {
        const char* command;
        const char* pipe;
        int status;
        std::string err, lastLine;
    };
    for (const Case& c :
         {Case{"remove", "SYSTEM.INI", 2,
               "oxal: %/SYSTEM.INI: cannot be read: not a regular file\n", ""},
          Case{"install", "SYSTEM.INI", 2,
               "oxal: %/SYSTEM.INI: cannot be read: not a regular file\n", ""},
          Case{"info", "SYSTEM.INI", 2, "oxal: %/SYSTEM.INI: cannot be read: not a regular file\n",
               ""},
          Case{"install", "SYSTEM/SETUP.INF", 1, "",
               "Nothing changed: %/SYSTEM/SETUP.INF could not be written: it is not a file."}}) {
        SCOPED_TRACE(std::string(c.command) + " with a pipe for " + c.pipe);
        WindowsDirectory w("[386Enh]\ndevice=oxalvxd.386\n");
        const std::string dir = w.path().string();
        fs::remove(w.path() / c.pipe);
        ASSERT_EQ(mkfifo((w.path() / c.pipe).c_str(), 0644), 0);
        auto expand = [&](std::string s) {
            if (size_t at = s.find('%'); at != std::string::npos) s.replace(at, 1, dir);
            return s;
        };
        // A run that waits on the pipe is ended after a while, and fails the case.
        int out = open((w.path() / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        int err = open((w.path() / "err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        pid_t pid = Start({c.command, "--windir", dir}, out, err);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "still waiting after 20 s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(out);
        close(err);
        std::string printed = w.read("out"), complaint = w.read("err");
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << printed << complaint;
        EXPECT_EQ(complaint, expand(c.err));
        if (!c.lastLine.empty()) {
            EXPECT_EQ(LastLine(printed), expand(c.lastLine));
        }
        EXPECT_TRUE(fs::is_fifo(w.path() / c.pipe));
    }
}

// Two removes and three installs at once, many times: SYSTEM.INI loses the settings and the
// first two device lines, as any order of two removes would make it, and SETUP.INF gets the
// entry once; each run reports what it alone changed.
TEST(OxalInstallRemove, RunsAtOnceEndAsSomeOrderOfThemWould) {
    const std::string comments = [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "; a comment that makes the file take a while\r\n";
        return s;
    }();
    const std::string systemIni = Crlf("[boot]\nshell=progman.exe\n") + comments +
                                  Crlf(
                                      "[386Enh]\ndevice=oxalvxd.386\ndevice=*vcd\n"
                                      "device=oxalvxd.386\ndevice=oxalvxd.386\n[OXALMID.DRV]\n"
                                      "SerialPort=1\n");
    const std::string removed = Crlf("[boot]\nshell=progman.exe\n") + comments +
                                Crlf("[386Enh]\ndevice=*vcd\ndevice=oxalvxd.386\n");
    const std::string setupInf = Crlf("[Installable.Drivers]\nother=x\n[x]\nk=1\n");
    const std::string installed =
        Crlf("[Installable.Drivers]\nother=x\n") + kEntry + Crlf("\n[x]\nk=1\n");
    // Fifteen rounds, or as many as fit in a few seconds where each run is slow (a sanitizer).
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 15 && (round < 4 || std::chrono::steady_clock::now() - start <
                                                        std::chrono::seconds(3));
         ++round) {
        WindowsDirectory w("");
        w.write("SYSTEM.INI", systemIni);
        w.write("SYSTEM/SETUP.INF", setupInf);
        std::vector<std::thread> runs;
        std::vector<CommandRun> results(5);
        for (int i = 0; i < 5; ++i)
            runs.emplace_back([&, i] {
                results[i] = Oxal({i < 2 ? "remove" : "install", "--windir", w.path().string()});
            });
        for (auto& t : runs) t.join();
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(w.read("SYSTEM.INI"), removed);
        ASSERT_EQ(w.read("SYSTEM/SETUP.INF"), installed);
        EXPECT_EQ(Listing(w.path()), (std::vector<std::string>{"SYSTEM", "SYSTEM.INI",
                                                               "SYSTEM/SETUP.INF", "WIN.INI"}));
        int settingsGone = 0, entriesWritten = 0;
        for (int i = 0; i < 5; ++i) {
            // Each remove leaves a device line that loads OXALVXD, and says so.
            EXPECT_EQ(results[i].status, i < 2 ? 1 : 0) << results[i].out << results[i].err;
            if (i < 2) {
                EXPECT_EQ(LastLine(results[i].out).rfind("Changed, but ", 0), 0u) << results[i].out;
                size_t lines = 0;
                for (size_t at = 0; (at = results[i].out.find("\n  - ", at)) != std::string::npos;
                     ++at)
                    ++lines;
                EXPECT_EQ(lines,
                          results[i].out.find("- [OXALMID.DRV]") != std::string::npos ? 3u : 1u)
                    << results[i].out;
                settingsGone += results[i].out.find("- [OXALMID.DRV]") != std::string::npos;
            } else {
                entriesWritten += results[i].out.find("+ OXALMID=") != std::string::npos;
            }
        }
        EXPECT_EQ(settingsGone, 1);
        EXPECT_EQ(entriesWritten, 1);
    }
}

// A remove killed at a random moment, over and over: SYSTEM.INI always holds the old text or the
// new one, never a part or a mix, and nothing but a temporary file is ever left beside it; a
// SIGTERM or SIGINT, which the command can hold back while the new text has a name of its own,
// leaves nothing at all.
TEST(OxalRemove, AKillAtAnyMomentLeavesTheOldTextOrTheNew) {
    std::string filler;
    for (int i = 0; i < 1200; ++i) filler += "; filler line that makes the write take a while\r\n";
    const std::string boot = Crlf("[boot]\nshell=progman.exe\n") + filler;
    const std::string before =
        boot + Crlf("[386Enh]\ndevice=*vcd\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=1\n");
    const std::string after = boot + Crlf("[386Enh]\ndevice=*vcd\n");
    WindowsDirectory w("");
    const std::string dir = w.path().string();
    // How long a whole run takes here, from the quickest of three.
    auto longest = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        w.write("SYSTEM.INI", before);
        auto start = std::chrono::steady_clock::now();
        Oxal({"remove", "--windir", dir});
        longest = std::min(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start));
    }
    ASSERT_TRUE(w.read("SYSTEM.INI") == after);
    std::mt19937 random(20240611);
    std::uniform_int_distribution<long> delay(0, longest.count() * 3 / 2);
    int old = 0, changed = 0;
    auto start = std::chrono::steady_clock::now();
    auto enough = [&](int i) {
        return i >= 60 || (i >= 12 && old && changed &&
                           std::chrono::steady_clock::now() - start > std::chrono::seconds(4));
    };
    for (int i = 0; !enough(i); ++i) {
        w.write("SYSTEM.INI", before);
        int null = open("/dev/null", O_WRONLY);
        pid_t pid = Start({"remove", "--windir", dir}, null, null);
        close(null);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        const int signal = i % 3 == 0 ? SIGKILL : i % 3 == 1 ? SIGTERM : SIGINT;
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
        std::string now = w.read("SYSTEM.INI");
        ASSERT_TRUE(now == before || now == after)
            << "kill " << i << ": " << now.size() << " bytes";
        (now == before ? old : changed) += 1;
        for (const auto& e : fs::directory_iterator(w.path())) {
            std::string name = e.path().filename();
            if (name == "SYSTEM" || name == "SYSTEM.INI" || name == "WIN.INI") continue;
            EXPECT_EQ(name.rfind(".SYSTEM.INI.oxal-", 0), 0u) << name;
            EXPECT_EQ(signal, SIGKILL) << name;
            fs::remove(e.path());
        }
    }
    // Kills landed both before and after the new text went in.
    EXPECT_GT(old, 0);
    EXPECT_GT(changed, 0);
}

}  // namespace
}  // namespace oxal::testing
