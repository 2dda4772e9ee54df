// oxal setup, install and remove as a user runs them: the setup dialog in a real terminal
// (tmux), keys typed into it, and what SYSTEM.INI and the screen say afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/testing.h"

namespace oxal::testing {
namespace {

struct Output {
    int status;
    std::string text;
};

Output Shell(const std::string& command) {
    Output r{};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    std::array<char, 512> buf;
    while (fgets(buf.data(), buf.size(), p)) r.text += buf.data();
    r.status = WEXITSTATUS(pclose(p));
    return r;
}

// One tmux server of our own, with one 80 by 24 window running a command.
class Terminal {
public:
    explicit Terminal(const std::string& command, int width = 80, int height = 24)
        : socket_("oxal-setup-test-" + std::to_string(getpid()) + "-" + std::to_string(count_++)) {
        Shell(tmux() + " new-session -d -x " + std::to_string(width) + " -y " +
              std::to_string(height) + " \"" + command + "; echo EXIT=\\$?; sleep 60\"");
    }
    ~Terminal() { Shell(tmux() + " kill-server"); }
    static bool available() { return Shell("tmux -V").status == 0; }

    void keys(const std::string& keys) { Shell(tmux() + " send-keys -t 0 " + keys); }
    // Waits until the command has read every key typed so far, for a key that shows nothing.
    void typed() {
        // This round trip comes after tmux has written the keys into the terminal.
        std::string tty = Shell(tmux() + " display-message -p -t 0 '#{pane_tty}'").text;
        if (!tty.empty() && tty.back() == '\n') tty.pop_back();
        int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << tty;
        int waiting = 0;
        for (int i = 0; i < 1200 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(fd);
        EXPECT_EQ(waiting, 0) << "the command never read what was typed";
    }
    // The process the window's shell runs (the command), or 0.
    pid_t command() {
        std::string shell = Shell(tmux() + " display-message -p -t 0 '#{pane_pid}'").text;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(e.path() / "stat");
            std::string pid, name, state, parent;
            if (stat >> pid >> name >> state >> parent && parent + "\n" == shell)
                return static_cast<pid_t>(std::stol(pid));
        }
        return 0;
    }
    void resize(int width, int height) {
        Shell(tmux() + " resize-window -t 0 -x " + std::to_string(width) + " -y " +
              std::to_string(height));
    }
    // Lines that wrapped at the edge are joined again.
    std::string screen() { return Shell(tmux() + " capture-pane -p -J -t 0").text; }
    // The screen once it shows the text; fails the test after a minute without it (a loaded
    // machine running the sanitizer build can be slow to draw). A screen is one write of the
    // command's, which tmux may take in in pieces: wait for the texts of every part looked at.
    std::string waitFor(const std::string& text) { return waitFor(std::vector<std::string>{text}); }
    // The screen once it shows all of the texts at once.
    std::string waitFor(const std::vector<std::string>& texts) {
        std::string s;
        for (int i = 0; i < 1200; ++i) {
            s = screen();
            if (std::all_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return s.find(t) != std::string::npos; }))
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the screen never showed \"" << texts.front() << "\"...:\n" << s;
        return s;
    }

private:
    std::string tmux() const { return "tmux -L " + socket_; }
    std::string socket_;
    static inline int count_ = 0;
};

std::string Oxal(const std::string& args) {
    return std::string(OXAL_BINARY) + " " + args;
}

// The row of the screen that holds the text.
std::string RowWith(const std::string& screen, const std::string& text) {
    size_t at = screen.find(text);
    if (at == std::string::npos) return "";
    size_t begin = screen.rfind('\n', at), end = screen.find('\n', at);
    return screen.substr(begin == std::string::npos ? 0 : begin + 1, end - begin - 1);
}

TEST(OxalSetup, AUserChoosesAPortAndSerialSettingsWithTheKeyboard) {
    if (!Terminal::available()) GTEST_SKIP() << "tmux is not installed";
    WindowsDirectory w("[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=1\n");
    Terminal t(Oxal("setup --windir " + w.path().string()));
    std::string s =
        t.waitFor({"OXAL Serial Midi Driver Setup", "v1.02", "○ Com 5", "<     OK     >"});
    // Drawn from the template: the group box and the version beside it, the port buttons in two
    // columns, the push buttons stacked from Advanced down to OK.
    EXPECT_NE(RowWith(s, "Com Ports").find("v1.02"), std::string::npos) << s;
    EXPECT_NE(RowWith(s, "◉ Com 1").find("○ Com 5"), std::string::npos) << s;
    EXPECT_LT(s.find("Advanced"), s.find("Help"));
    EXPECT_LT(s.find("Help"), s.find("Cancel"));
    EXPECT_LT(s.find("Cancel"), s.find("<     OK     >"));

    t.keys("M-a");
    s = t.waitFor({"Advanced Settings", "Baud Rate", "Parity", "[ Cancel  ]"});
    EXPECT_NE(RowWith(s, "Baud Rate").find("38400"), std::string::npos) << s;
    EXPECT_NE(RowWith(s, "Parity").find("NONE"), std::string::npos) << s;
    // Up arrow twice in the rate field: the next rates the UART can make.
    t.keys("Up Up");
    t.waitFor("115200");
    t.keys("M-b BSpace BSpace BSpace BSpace BSpace BSpace 1 0 0 0 0 Tab");
    s = t.waitFor("10472");  // rounded when the field lost the focus
    t.keys("M-p e Enter");
    s = t.waitFor(std::vector<std::string>{"◉ Com 1", "<     OK     >"});
    EXPECT_EQ(s.find("Advanced Settings"), std::string::npos) << s;
    t.keys("M-1 Down M-o");
    s = t.waitFor("EXIT=");
    EXPECT_NE(s.find("[OXALMID.DRV] SerialPort 1 -> 2"), std::string::npos) << s;
    EXPECT_NE(s.find("[OXALMID.DRV] BaudRate   (not set) -> 10472"), std::string::npos) << s;
    EXPECT_NE(s.find("[OXALMID.DRV] Parity     (not set) -> EVEN"), std::string::npos) << s;
    EXPECT_NE(s.find("Restart needed"), std::string::npos) << s;
    EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
    EXPECT_EQ(w.read("SYSTEM.INI"),
              Crlf("[386Enh]\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=2\n"
                   "BaudRate=10472\nDataBits=8\nStopBits=1\nParity=EVEN\n"));
}

TEST(OxalSetup, EscapeLeavesEverythingAndTheHelpCanBeRead) {
    if (!Terminal::available()) GTEST_SKIP() << "tmux is not installed";
    WindowsDirectory w("[OXALMID.DRV]\nSerialPort=2\n");
    Terminal t(Oxal("setup --windir " + w.path().string()));
    t.waitFor("◉ Com 2");
    t.keys("M-h");
    t.waitFor("Press any key to return");
    t.keys("Space");
    t.waitFor("OXAL Serial Midi Driver Setup");
    t.keys("Escape");
    std::string s = t.waitFor("EXIT=");
    EXPECT_NE(s.find("no setting changed"), std::string::npos) << s;
    EXPECT_NE(s.find("No restart needed: the setup was cancelled."), std::string::npos) << s;
    EXPECT_NE(s.find("EXIT=0"), std::string::npos) << s;
    EXPECT_EQ(w.read("SYSTEM.INI"), Crlf("[OXALMID.DRV]\nSerialPort=2\n"));
}

// A value that the user's file holds with control bytes is shown with them written out: the
// report does not send them to the terminal.
TEST(OxalSetup, AValueWithControlBytesIsShownNotSentToTheTerminal) {
    if (!Terminal::available()) GTEST_SKIP() << "tmux is not installed";
    WindowsDirectory w("");
    w.write("SYSTEM.INI", "[OXALMID.DRV]\r\nSerialPort=1\x1b[2J\x1b[H\r\n");
    Terminal t(Oxal("setup --windir " + w.path().string()));
    t.waitFor("◉ Com 1");
    t.keys("M-2 M-o");
    std::string s = t.waitFor("EXIT=");
    EXPECT_NE(s.find("[OXALMID.DRV] SerialPort 1\\x1B[2J\\x1B[H -> 2"), std::string::npos) << s;
    EXPECT_NE(s.find("SYSTEM.INI  "), std::string::npos) << s;  // not cleared away
    EXPECT_EQ(w.read("SYSTEM.INI"), "[OXALMID.DRV]\r\nSerialPort=2\r\n");
}

// SIGTERM while the dialogs are up ends them as Esc does: the terminal is given back, what was
// saved before is reported, and the exit status says the signal.
TEST(OxalSetup, SigtermEndsTheDialogsAndGivesTheTerminalBack) {
    if (!Terminal::available()) GTEST_SKIP() << "tmux is not installed";
    WindowsDirectory w("[OXALMID.DRV]\nSerialPort=1\n");
    Terminal t(Oxal("setup --windir " + w.path().string()));
    t.waitFor("◉ Com 1");
    t.keys("M-a");
    t.waitFor("Advanced Settings");
    t.keys("M-p e Enter");  // saved at once
    t.waitFor("◉ Com 1");
    pid_t pid = t.command();
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    std::string s = t.waitFor("EXIT=");
    EXPECT_EQ(s.find("OXAL Serial Midi Driver Setup"), std::string::npos) << s;
    EXPECT_NE(s.find("[OXALMID.DRV] Parity     (not set) -> EVEN"), std::string::npos) << s;
    EXPECT_NE(s.find("oxal: stopped by SIGTERM"), std::string::npos) << s;
    EXPECT_NE(s.find("EXIT=143"), std::string::npos) << s;
    EXPECT_EQ(w.read("SYSTEM.INI"),
              Crlf("[OXALMID.DRV]\nSerialPort=1\nBaudRate=38400\nDataBits=8\nStopBits=1\n"
                   "Parity=EVEN\n"));
}

// A terminal smaller than the dialog says what size it needs, takes no key but Esc, and draws
// the dialog as soon as the window is large enough.
TEST(OxalSetup, ASmallTerminalSaysTheSizeItNeedsAndARedrawFollowsAResize) {
    if (!Terminal::available()) GTEST_SKIP() << "tmux is not installed";
    WindowsDirectory w("[OXALMID.DRV]\nSerialPort=1\n");
    Terminal t(Oxal("setup --windir " + w.path().string()), 40, 10);
    std::string s = t.waitFor("needs 41x13");
    EXPECT_NE(s.find("The terminal is 40x10"), std::string::npos) << s;
    t.keys("M-2");  // unseen, so not taken
    t.typed();
    t.resize(80, 24);
    s = t.waitFor(std::vector<std::string>{"OXAL Serial Midi Driver Setup", "◉ Com 1"});
    EXPECT_NE(s.find("◉ Com 1"), std::string::npos) << s;
    t.resize(60, 16);  // the dialog fits, though not where its template puts it
    // The help line, cut at 60 columns, under the whole dialog drawn anew.
    s = t.waitFor({"Alt+letter jump  Ente\n", "OXAL Serial Midi Driver Setup", "<     OK     >"});
    t.keys("Enter");
    s = t.waitFor("EXIT=");
    EXPECT_NE(s.find("No restart needed: the settings are as they were."), std::string::npos) << s;
    EXPECT_EQ(w.read("SYSTEM.INI"), Crlf("[OXALMID.DRV]\nSerialPort=1\n"));
}

TEST(OxalSetup, ASystemIniThatCannotBeWrittenIsReportedAndKept) {
    if (!Terminal::available()) GTEST_SKIP() << "tmux is not installed";
    WindowsDirectory w("[OXALMID.DRV]\nSerialPort=1\n");
    std::filesystem::permissions(w.path() / "SYSTEM.INI", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::group_read);
    Terminal t(Oxal("setup --windir " + w.path().string()));
    t.waitFor("◉ Com 1");
    t.keys("M-2 M-o");
    std::string s = t.waitFor("EXIT=");
    EXPECT_NE(s.find("Nothing changed: " + (w.path() / "SYSTEM.INI").string() +
                     " could not be written: the file is read-only."),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("EXIT=1"), std::string::npos) << s;
    EXPECT_EQ(w.read("SYSTEM.INI"), Crlf("[OXALMID.DRV]\nSerialPort=1\n"));
}

TEST(OxalSetup, WithoutATerminalItSaysSo) {
    WindowsDirectory w;
    Output r = Shell(Oxal("setup --windir " + w.path().string()) + " </dev/null");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.text, "oxal: setup shows a dialog and needs a terminal\n");
}

TEST(OxalInstallRemove, SayWhatChanged) {
    WindowsDirectory w(
        "[386Enh]\ndevice=*vcd\ndevice=oxalvxd.386\n[OXALMID.DRV]\nSerialPort=1\n"
        "HardBox=1\n");
    const std::string windir = " --windir " + w.path().string();
    Output install = Shell(Oxal("install" + windir));
    EXPECT_EQ(install.status, 0);
    EXPECT_EQ(
        install.text,
        "DRV_INSTALL sent to oxalmid.drv: answered 2\n" +
            (w.path() / "SYSTEM" / "SETUP.INF").string() +
            "\n  + [Installable.Drivers]\n"
            "  + OXALMID= 1:oxalmid.drv, \"MIDI\", \"OXAL Serial Midi Driver\",1:oxalvxd.386,,\n"
            "Restart needed: the change takes effect when Windows starts again.\n");

    Output remove = Shell(Oxal("remove" + windir));
    EXPECT_EQ(remove.text,
              "DRV_REMOVE sent to oxalmid.drv: answered 2\n" + (w.path() / "SYSTEM.INI").string() +
                  "\n  - device=oxalvxd.386\n  - [OXALMID.DRV]\n  - SerialPort=1\n"
                  "  - HardBox=1\n"
                  "Restart needed: the change takes effect when Windows starts again.\n");
    EXPECT_EQ(w.read("SYSTEM.INI"), Crlf("[386Enh]\ndevice=*vcd\n"));

    // Nothing left to remove: the settings section that asked for the box is gone too.
    Output again = Shell(Oxal("remove --json" + windir));
    EXPECT_NE(again.text.find("\"removed\":[],\"added\":[]"), std::string::npos) << again.text;
    EXPECT_NE(again.text.find("\"messageBoxes\":[]"), std::string::npos) << again.text;
}

}  // namespace
}  // namespace oxal::testing
