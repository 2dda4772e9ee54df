// The configuration dialogs driven as a person drives them: clicks, keys and typing, then
// what SYSTEM.INI holds and what the host is told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mmhost.h"
#include "support/testing.h"
#include "win16/dialogs.h"
#include "win16/user.h"
#include "win16user.h"

namespace oxal::testing {
namespace {

using win16::Control;
using win16::DialogStack;
using win16::ScriptedInput;
using win16::VK_BACK;
using win16::VK_DOWN;
using win16::VK_END;
using win16::VK_ESCAPE;
using win16::VK_RETURN;
using win16::VK_SPACE;
using win16::VK_TAB;
using win16::VK_UP;

// The tests find controls by identifier. Besides these, 301 to 308 are the buttons for Com 1 to
// Com 8, and in ADVANCED 1007, 1008 and 1009 are the data bits, stop bits and parity lists.
constexpr int16_t kAdvanced = 1002, kHelp = 1001, kRate = 1000, kArrows = 1005;

// A machine whose dialogs read the script; answers what DRV_CONFIGURE answered.
struct DialogRig {
    // The driver is loaded while this constructor runs, so SYSTEM.INI and the ports have to be
    // given here. A file written later changes what the dialog reads, but not what the driver
    // found at load.
    explicit DialogRig(const std::string& systemIni = "[OXALMID.DRV]\nSerialPort=1\n",
                       std::vector<pc::ComPortConfig> ports = pc::DefaultComPorts())
        : windir(systemIni) {
        MachineOptions options = TestOptions(windir);
        options.pc.ports = std::move(ports);
        machine = std::make_unique<Machine>(options);
        machine->user().dialogs().setInput(&script);
    }
    // Steps are only queued until this call plays them. It fails the test both when the dialogs
    // ask for more than was queued and when steps are left over, so each script must end by
    // closing the main dialog. It can be called again once new steps are queued.
    LRESULT configure() {
        LRESULT r = machine->sendDriverMessage(DRV_CONFIGURE, 0x0123, 0);
        EXPECT_FALSE(script.ranOut()) << "the dialogs wanted more input than the script held";
        EXPECT_TRUE(script.finished());
        return r;
    }
    std::string key(const std::string& name) {
        std::string value;
        return machine->profiles().lookup("OXALMID.DRV", name, &value, "SYSTEM.INI") ? value
                                                                                     : "<none>";
    }
    // Declared ahead of the machine, so the directory is there when the machine is built from it
    // and outlasts it on the way down.
    WindowsDirectory windir;
    std::unique_ptr<Machine> machine;
    ScriptedInput script;
};

// Only the topmost dialog is searched, so with ADVANCED open the main dialog's controls are out of
// reach.
const Control& Item(const DialogStack& s, int16_t id) {
    const Control* c = s.back()->find(id);
    EXPECT_NE(c, nullptr) << id;
    return *c;
}

// One digit for each checked port button: 302 checked alone gives 2, none checked gives an empty
// string, and two checked at once would show as two digits.
std::string Checked(const DialogStack& s) {
    std::string out;
    for (int16_t id = 301; id <= 308; ++id)
        if (Item(s, id).checked) out += std::to_string(id - 300);
    return out;
}

std::string Enabled(const DialogStack& s) {
    std::string out;
    for (int16_t id = 301; id <= 308; ++id)
        if (Item(s, id).enabled) out += std::to_string(id - 300);
    return out;
}

// Replaces the text of the focused field, as select-all and typing would.
ScriptedInput& Retype(ScriptedInput& script, const std::string& text) {
    // From the end of the text, twelve backspaces empty a field of up to twelve characters; the
    // longest rate used here has six.
    script.key(VK_END);
    for (int i = 0; i < 12; ++i) script.key(VK_BACK);
    return script.type(text);
}

TEST(ConfigDialog, OpensOnThePortsTheCommunicationsDriverKnows) {
    struct Case {
        const char* serialPort;
        int presentPorts;  // of four supported
        const char* checked;
        const char* enabled;
    };
    // The port in SYSTEM.INI keeps its button enabled even without hardware: with four ports
    // present and SerialPort=6, the sixth is checked and enabled while 5, 7 and 8 are disabled. 9
    // and 0 have no button, so nothing is checked.
    const Case cases[] = {
        {"2", 2, "2", "12"},  {"6", 4, "6", "12346"}, {"1", 4, "1", "1234"},
        {"9", 4, "", "1234"}, {"0", 1, "", "1"},
    };
    for (const Case& c : cases) {
        std::vector<pc::ComPortConfig> ports = pc::DefaultComPorts();
        for (int i = c.presentPorts; i < 4; ++i) ports[i].present = false;
        DialogRig s(std::string("[OXALMID.DRV]\nSerialPort=") + c.serialPort + "\n", ports);
        s.script
            .check([&](const DialogStack& st) {
                ASSERT_EQ(st.size(), 1u);
                EXPECT_EQ(st[0]->caption, "OXAL Serial Midi Driver Setup");
                EXPECT_EQ(st[0]->owner, 0x0123);
                EXPECT_EQ(Checked(st), c.checked) << c.serialPort;
                EXPECT_EQ(Enabled(st), c.enabled) << c.serialPort;
                const Control* focus = st[0]->focused();
                ASSERT_NE(focus, nullptr);
                EXPECT_EQ(focus->id, 301);
            })
            .key(VK_ESCAPE);
        EXPECT_EQ(s.configure(), DRVCNF_CANCEL);
    }
}

// The answer depends on the port before and after: OK returns cancel only when there was no port
// at load and none is chosen. The other cases ask for a restart, even when the port stays the
// same.
TEST(ConfigDialog, OkWritesThePortAndAsksForARestart) {
    struct Case {
        const char* name;
        std::string systemIni;
        std::function<void(ScriptedInput&)> act;
        const char* serialPort;
        LRESULT result;
    };
    // Arrow keys start at Com 1 and move the check: down, down, up ends at 2. Tab moves only the
    // focus, from 301 over 302 to 303, and Space then checks 3. In the last case Com 5 is
    // disabled, so the click changes nothing. OK with nothing checked stores -1.
    const std::vector<Case> cases = {
        {"click Com 2, click OK", "[OXALMID.DRV]\nSerialPort=1\n",
         [](ScriptedInput& s) { s.click(302).click(IDOK); }, "2", DRVCNF_RESTART},
        {"the same port again, Enter", "[OXALMID.DRV]\nSerialPort=1\n",
         [](ScriptedInput& s) { s.key(VK_RETURN); }, "1", DRVCNF_RESTART},
        {"Alt+4 then Alt+O", "[OXALMID.DRV]\nSerialPort=1\n",
         [](ScriptedInput& s) { s.alt('4').alt('o'); }, "4", DRVCNF_RESTART},
        {"arrows move the choice", "[OXALMID.DRV]\nSerialPort=1\n",
         [](ScriptedInput& s) { s.key(VK_DOWN).key(VK_DOWN).key(VK_UP).key(VK_RETURN); }, "2",
         DRVCNF_RESTART},
        {"Tab to a port, Space", "[OXALMID.DRV]\nSerialPort=1\n",
         [](ScriptedInput& s) { s.key(VK_TAB).key(VK_TAB).key(VK_SPACE).key(VK_RETURN); }, "3",
         DRVCNF_RESTART},
        {"no section, OK: no port before or after", "[boot]\n",
         [](ScriptedInput& s) {
             s.check([](const DialogStack& st) { EXPECT_EQ(Checked(st), ""); }).key(VK_RETURN);
         },
         "-1", DRVCNF_CANCEL},
        {"a port that is not there stays checked", "[OXALMID.DRV]\nSerialPort=7\n",
         [](ScriptedInput& s) { s.click(305).click(IDOK); }, "7", DRVCNF_RESTART},
    };
    for (const Case& c : cases) {
        DialogRig s(c.systemIni);
        c.act(s.script);
        EXPECT_EQ(s.configure(), c.result) << c.name;
        EXPECT_EQ(s.key("SerialPort"), c.serialPort) << c.name;
    }
}

TEST(ConfigDialog, NoPortCheckedAfterLoadStillAsksForARestart) {
    // The driver found COM1 at load; SYSTEM.INI lost the section since.
    DialogRig s;
    s.windir.write("SYSTEM.INI", Crlf("[boot]\nshell=progman.exe\n"));
    s.script.key(VK_RETURN);
    // The restart follows from the port the driver took at load. With no section at load either,
    // the same dialog answers DRVCNF_CANCEL in the test above.
    EXPECT_EQ(s.configure(), DRVCNF_RESTART);
    EXPECT_EQ(s.key("SerialPort"), "-1");
}

TEST(ConfigDialog, CancelWritesNothing) {
    // The unary plus turns each lambda into a plain function pointer; without it the three would
    // have different types and could not share one initializer list.
    for (auto cancel :
         {+[](ScriptedInput& s) { s.key(VK_ESCAPE); }, +[](ScriptedInput& s) { s.alt('c'); },
          +[](ScriptedInput& s) { s.click(IDCANCEL); }}) {
        DialogRig s;
        // A changed choice comes first, so that there is something to throw away.
        s.script.click(303);
        cancel(s.script);
        EXPECT_EQ(s.configure(), DRVCNF_CANCEL);
        EXPECT_EQ(s.windir.read("SYSTEM.INI"), Crlf("[OXALMID.DRV]\nSerialPort=1\n"));
    }
}

TEST(ConfigDialog, HelpOpensTheIndexAndTheDialogStays) {
    DialogRig s;
    s.script.click(kHelp)
        .check([&](const DialogStack& st) {
            EXPECT_EQ(st.size(), 1u);
            ASSERT_EQ(s.machine->user().helpCalls.size(), 1u);
            const auto& call = s.machine->user().helpCalls[0];
            EXPECT_EQ(call.window, st[0]->hwnd);
            EXPECT_EQ(call.file, "OXALMID.HLP");
            EXPECT_EQ(call.command, HELP_INDEX);
            EXPECT_EQ(call.data, 0u);
        })
        .alt('h')
        .key(VK_ESCAPE);
    EXPECT_EQ(s.configure(), DRVCNF_CANCEL);
    EXPECT_EQ(s.machine->user().helpCalls.size(), 2u);
}

// A help file of the driver's name on the disk is shown in place of the one it ships with; a
// pipe of that name is no file, and the engine neither waits for a writer nor reads it.
TEST(ConfigDialog, HelpFromTheDiskIsTakenOnlyFromAPlainFile) {
    struct Shown : win16::DialogInputSource {
        std::optional<win16::DialogInput> next(const DialogStack&) override { return {}; }
        void showText(const std::string&, const std::string& text) override {
            texts.push_back(text);
        }
        std::vector<std::string> texts;
    };
    for (const char* kind : {"file", "pipe"}) {
        SCOPED_TRACE(kind);
        TestMachine m;
        Shown shown;
        m->user().dialogs().setInput(&shown);
        const std::filesystem::path help = m.windir.path() / "OXALMID.HLP";
        if (kind == std::string("file")) {
            m.windir.write("OXALMID.HLP", "Our own help\r\n");
        } else {
            ASSERT_EQ(mkfifo(help.c_str(), 0644), 0);
        }
        // Should the engine wait on the pipe, a writer that comes and goes ends the wait.
        std::atomic<bool> done{false}, waited{false};
        // Watches for 500 times 10 ms, five seconds, and then counts the call as stuck. It runs
        // for the plain file too, where it should just see done.
        std::thread watch([&] {
            for (int i = 0; i < 500 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done) return;
            waited = true;
            // Opening a pipe for writing without blocking succeeds only while a reader has it open
            // or is waiting to open it; closing it again then gives that reader an end of file.
            int fd = ::open(help.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        });
        BOOL answer = WinHelp(0, "OXALMID.HLP", HELP_INDEX, 0);
        // Set before the join, or the join would last the whole five seconds.
        done = true;
        watch.join();
        EXPECT_FALSE(waited);
        EXPECT_EQ(answer, 1);
        ASSERT_EQ(shown.texts.size(), 1u);
        if (kind == std::string("file")) {
            EXPECT_EQ(shown.texts[0], "Our own help\r\n");
        } else {
            EXPECT_EQ(shown.texts[0], win16::HelpFileText("OXALMID.HLP"));
        }
        // The source is a local that is destroyed before the machine, so the pointer is taken back
        // first.
        m->user().dialogs().setInput(nullptr);
    }
}

TEST(ConfigDialog, WithoutAScreenTheDialogCannotBeCreated) {
    TestMachine m;
    EXPECT_EQ(m->sendDriverMessage(DRV_CONFIGURE, 0, 0), -1);
}

// --- ADVANCED ---

TEST(AdvancedDialog, OpensOnTheStoredSettings) {
    struct Case {
        std::string section;
        const char* rate;
        const char* dataBits;
        const char* stopBits;
        const char* parity;
    };
    // Missing keys show the defaults. The rate field shows the stored text as it stands, even
    // fast, while a list shows only an entry it has: odd and N select ODD and NONE, but 9, 3 and
    // MARK match nothing and leave their fields empty.
    const Case cases[] = {
        {"", "38400", "8", "1", "NONE"},
        {"BaudRate=31250\nDataBits=7\nStopBits=1.5\nParity=odd\n", "31250", "7", "1.5", "ODD"},
        {"BaudRate=115200\nDataBits=5\nStopBits=2\nParity=N\n", "115200", "5", "2", "NONE"},
        {"BaudRate=fast\nDataBits=9\nStopBits=3\nParity=MARK\n", "fast", "", "", ""},
    };
    for (const Case& c : cases) {
        DialogRig s("[OXALMID.DRV]\nSerialPort=1\n" + c.section);
        s.script.alt('a')
            .check([&](const DialogStack& st) {
                ASSERT_EQ(st.size(), 2u);
                EXPECT_EQ(st[1]->caption, "Advanced Settings");
                EXPECT_EQ(st[1]->owner, st[0]->hwnd);
                EXPECT_EQ(Item(st, kRate).text, c.rate);
                EXPECT_EQ(Item(st, 1007).text, c.dataBits);
                EXPECT_EQ(Item(st, 1008).text, c.stopBits);
                EXPECT_EQ(Item(st, 1009).text, c.parity);
                EXPECT_EQ(Item(st, 1007).items, (std::vector<std::string>{"5", "6", "7", "8"}));
                EXPECT_EQ(Item(st, 1008).items, (std::vector<std::string>{"1", "1.5", "2"}));
                EXPECT_EQ(Item(st, 1009).items, (std::vector<std::string>{"NONE", "ODD", "EVEN"}));
                EXPECT_EQ(st[1]->focused()->id, kRate);
            })
            .key(VK_ESCAPE)
            .key(VK_ESCAPE);
        EXPECT_EQ(s.configure(), DRVCNF_CANCEL);
    }
}

TEST(AdvancedDialog, TheRateIsRoundedWhenTheFieldLosesTheFocus) {
    // A rate becomes 115200 divided by a whole divisor, and the divisor is rounded down: 115200 /
    // 31250 is 3.69, so 3 and 38400; 115200 / 10000 is 11.52, so 11 and 10472.
    DialogRig s("[OXALMID.DRV]\nSerialPort=1\nBaudRate=31250\n");
    s.script.click(kAdvanced)
        .key(VK_TAB)
        .check([](const DialogStack& st) { EXPECT_EQ(Item(st, kRate).text, "38400"); })
        .alt('b');
    Retype(s.script, "10000")
        .check([](const DialogStack& st) { EXPECT_EQ(Item(st, kRate).text, "10000"); })
        .click(1007)
        .check([](const DialogStack& st) { EXPECT_EQ(Item(st, kRate).text, "10472"); })
        .key(VK_ESCAPE)  // closes the list
        .alt('b');
    // Enter closes ADVANCED and saves; the Escape then cancels only the main dialog, which does
    // not undo the save.
    Retype(s.script, "").key(VK_RETURN).key(VK_ESCAPE);
    EXPECT_EQ(s.configure(), DRVCNF_CANCEL);
    // An empty field stands for 38400.
    EXPECT_EQ(s.key("BaudRate"), "38400");
}

TEST(AdvancedDialog, TheArrowsStepThroughTheRatesTheUartCanMake) {
    struct Case {
        const char* start;
        std::vector<std::pair<uint16_t, const char*>> steps;  // scroll code, field afterwards
    };
    // One step changes the divisor by one. 38400 is divisor 3, so up gives 2 and 1, where it
    // stops, and down gives 4, 5 and 6, or 28800, 23040 and 19200. 200000 counts as divisor 1, so
    // down gives 57600. An empty field counts as 38400. A thumb code leaves the field alone,
    // without even rounding it. From 2, divisor 57600, one step down gives 57601, and the whole
    // part of the quotient is 1.
    const Case cases[] = {
        {"38400", {{SB_LINEUP, "57600"}, {SB_LINEUP, "115200"}, {SB_LINEUP, "115200"}}},
        {"38400",
         {{SB_LINEDOWN, "28800"},
          {SB_PAGEDOWN, "23040"},
          {SB_LINEDOWN, "19200"},
          {SB_PAGEUP, "23040"}}},
        {"200000", {{SB_LINEUP, "115200"}}},
        {"200000", {{SB_LINEDOWN, "57600"}}},
        {"", {{SB_LINEUP, "57600"}}},
        {"31250", {{SB_THUMBTRACK, "31250"}, {SB_LINEUP, "57600"}}},
        {"2", {{SB_LINEDOWN, "1"}}},
    };
    for (const Case& c : cases) {
        DialogRig s(std::string("[OXALMID.DRV]\nSerialPort=1\nBaudRate=") + c.start + "\n");
        s.script.click(kAdvanced);
        for (const auto& [code, expected] : c.steps) {
            // This check runs later, inside configure(), when the loop is over, so it keeps its
            // own copy of the expected text.
            s.script.scroll(kArrows, code)
                .check([&, expected = std::string(expected)](const DialogStack& st) {
                    EXPECT_EQ(Item(st, kRate).text, expected) << "from " << c.start;
                });
        }
        s.script.key(VK_ESCAPE).key(VK_ESCAPE);
        s.configure();
    }
}

TEST(AdvancedDialog, OkSavesAtOnceAndCancelDoesNot) {
    // The rate, data bits and stop bits start from their defaults of 38400, 8 and 1, so one step
    // down in rate gives 28800.
    DialogRig s("[OXALMID.DRV]\nSerialPort=1\nParity=MARK\n");
    // Up arrow key on the field = the scroll bar's up arrow; Alt+D and the arrow pick 7 data
    // bits; a letter in a list picks the entry that begins with it.
    s.script.click(kAdvanced)
        .key(VK_DOWN)
        .alt('d')
        .key(VK_UP)
        .alt('s')
        .type("2")
        .click(IDOK)
        .check([](const DialogStack& st) { EXPECT_EQ(st.size(), 1u); })
        .key(VK_ESCAPE);
    EXPECT_EQ(s.configure(), DRVCNF_CANCEL);
    EXPECT_EQ(s.key("BaudRate"), "28800");
    EXPECT_EQ(s.key("DataBits"), "7");
    EXPECT_EQ(s.key("StopBits"), "2");
    // Nothing was chosen for a stored value no entry matches: it stays as it was.
    EXPECT_EQ(s.key("Parity"), "MARK");
    EXPECT_EQ(s.key("SerialPort"), "1");

    const std::string saved = s.windir.read("SYSTEM.INI");
    // Second run on the same rig: an even parity is chosen, but Alt+C closes ADVANCED without
    // saving.
    s.script.alt('a').alt('p').type("e").alt('c').key(VK_ESCAPE);
    EXPECT_EQ(s.configure(), DRVCNF_CANCEL);
    EXPECT_EQ(s.windir.read("SYSTEM.INI"), saved);
}

TEST(AdvancedDialog, SavedSettingsReachTheUartAtTheNextEnable) {
    DialogRig s;
    s.script.alt('a').alt('b');
    // Enter closes ADVANCED through its default button; the focus is then back on Advanced.
    Retype(s.script, "9600").alt('p').type("e").key(VK_RETURN).alt('o');
    EXPECT_EQ(s.configure(), DRVCNF_RESTART);
    EXPECT_EQ(s.key("BaudRate"), "9600");
    EXPECT_EQ(s.key("Parity"), "EVEN");
    s.machine->sendDriverMessage(DRV_DISABLE, 0, 0);
    EXPECT_EQ(s.machine->sendDriverMessage(DRV_ENABLE, 0, 0), 0);
    // The divisor is 115200 / 9600.
    EXPECT_EQ(s.machine->pc().uart(0)->divisor(), 12);
    // 0x1B is 0x03 for eight data bits, 0x08 for parity on and 0x10 for even parity; bit 2 is
    // clear for one stop bit.
    EXPECT_EQ(s.machine->pc().uart(0)->lcr(), 0x1B);
}

}  // namespace
}  // namespace oxal::testing
