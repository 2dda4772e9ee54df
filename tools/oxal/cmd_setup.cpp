// oxal setup: the driver's configuration dialog in the terminal. The dialog runs as the driver
// runs it, through DRV_CONFIGURE; the terminal draws the dialogs from their templates (a
// character cell is 4 by 8 dialog units, the size of an average character) and feeds the
// dialog manager its keys.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot.h"
#include "commands.h"
#include "machine.h"
#include "mmhost.h"
#include "win16/dialogs.h"

namespace oxal::cli {

namespace {

using win16::Control;
using win16::ControlKind;
using win16::Dialog;
using win16::DialogInput;
using win16::DialogStack;

// Dialog units to character cells, rounded to the nearest.
int Col(int x) {
    return (x + 2) / 4;
}
int Row(int y) {
    return (y + 4) / 8;
}

// A screen of cells, each holding one UTF-8 character and its SGR attributes.
class Screen {
public:
    Screen(int width, int height)
        : width_(width), height_(height), cells_(static_cast<size_t>(width * height)) {}
    void put(int col, int row, const std::string& ch, const std::string& attr = "") {
        if (col < 0 || row < 0 || col >= width_ || row >= height_) return;
        cells_[static_cast<size_t>(row * width_ + col)] = {ch, attr};
    }
    // ASCII text, one cell a byte; `underline` marks one position.
    void text(int col, int row, const std::string& s, const std::string& attr = "",
              int underline = -1) {
        for (size_t i = 0; i < s.size(); ++i)
            put(col + static_cast<int>(i), row, std::string(1, s[i]),
                static_cast<int>(i) == underline ? attr + "\x1b[4m" : attr);
    }
    void fill(int col, int row, int width, int height, const std::string& attr = "") {
        for (int r = row; r < row + height; ++r)
            for (int c = col; c < col + width; ++c) put(c, r, " ", attr);
    }
    void box(int col, int row, int width, int height, const std::string& title,
             const std::string& attr = "") {
        for (int c = col + 1; c < col + width - 1; ++c) {
            put(c, row, "─", attr);
            put(c, row + height - 1, "─", attr);
        }
        for (int r = row + 1; r < row + height - 1; ++r) {
            put(col, r, "│", attr);
            put(col + width - 1, r, "│", attr);
        }
        put(col, row, "┌", attr);
        put(col + width - 1, row, "┐", attr);
        put(col, row + height - 1, "└", attr);
        put(col + width - 1, row + height - 1, "┘", attr);
        if (!title.empty()) text(col + 2, row, " " + title + " ", attr);
    }
    std::string render() const {
        std::string out = "\x1b[H";
        for (int r = 0; r < height_; ++r) {
            std::string last;
            out += "\x1b[" + std::to_string(r + 1) + ";1H";
            for (int c = 0; c < width_; ++c) {
                const Cell& cell = cells_[static_cast<size_t>(r * width_ + c)];
                if (cell.attr != last) {
                    out += "\x1b[0m" + cell.attr;
                    last = cell.attr;
                }
                out += cell.ch.empty() ? " " : cell.ch;
            }
            out += "\x1b[0m";
        }
        return out;
    }

private:
    struct Cell {
        std::string ch;
        std::string attr;
    };
    int width_, height_;
    std::vector<Cell> cells_;
};

const char* const kBold = "\x1b[1m";
const char* const kDim = "\x1b[2m";
const char* const kReverse = "\x1b[7m";

// Where the caret of the focused edit field goes, if any.
struct Caret {
    int col = -1, row = -1;
};

void DrawControl(Screen& s, const Control& c, bool focused, int originCol, int originRow,
                 Caret& caret) {
    int col = originCol + Col(c.x), row = originRow + Row(c.y);
    int width = Col(c.cx) > 0 ? Col(c.cx) : 1;
    std::string label = c.label();
    int mark = -1;
    if (char m = c.mnemonic()) {
        std::string lower = label;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t at = lower.find(m);
        mark = at == std::string::npos ? -1 : static_cast<int>(at);
    }
    std::string attr = c.enabled ? "" : kDim;
    switch (c.kind) {
        case ControlKind::Static:
            s.text(col, row, label, attr, mark);
            break;
        case ControlKind::GroupBox: {
            int height = Row(c.cy) > 1 ? Row(c.cy) : 2;
            s.box(col, row, width, height, "", attr);
            s.text(col + 1, row, " " + label + " ", attr, mark + 1);
            break;
        }
        case ControlKind::RadioButton:
            s.put(col, row, c.checked ? "◉" : "○", attr);
            s.text(col + 2, row, label, focused ? attr + kReverse : attr, mark);
            break;
        case ControlKind::PushButton: {
            int inner = width - 2;
            int pad =
                inner > static_cast<int>(label.size()) ? inner - static_cast<int>(label.size()) : 0;
            std::string face = std::string(pad / 2, ' ') + label + std::string(pad - pad / 2, ' ');
            std::string a = attr + (c.defaultButton ? kBold : "") + (focused ? kReverse : "");
            s.text(col, row, c.defaultButton ? "<" : "[", a);
            s.text(col + 1, row, face, a, mark >= 0 ? pad / 2 + mark : -1);
            s.text(col + 1 + static_cast<int>(face.size()), row, c.defaultButton ? ">" : "]", a);
            break;
        }
        case ControlKind::Edit: {
            // Scroll so that the caret stays in view, as a field that scrolls horizontally does.
            size_t first = c.caret >= static_cast<size_t>(width)
                               ? c.caret - static_cast<size_t>(width) + 1
                               : 0;
            std::string shown = c.text.substr(first, static_cast<size_t>(width));
            shown.resize(static_cast<size_t>(width), '_');
            s.text(col, row, shown, focused ? attr + kReverse : attr + "\x1b[4m");
            if (focused) {
                caret.col = col + static_cast<int>(c.caret - first);
                caret.row = row;
            }
            break;
        }
        case ControlKind::ScrollBar: {
            int height = Row(c.cy) > 1 ? Row(c.cy) : 2;
            s.put(col, row, "▲", attr);
            for (int r = row + 1; r < row + height - 1; ++r) s.put(col, r, "│", attr);
            s.put(col, row + height - 1, "▼", attr);
            break;
        }
        case ControlKind::ComboBox: {
            std::string shown = " " + c.text;
            shown.resize(static_cast<size_t>(width > 3 ? width - 2 : 1), ' ');
            s.text(col, row, shown, focused ? attr + kReverse : attr + "\x1b[4m");
            s.put(col + static_cast<int>(shown.size()), row, "▼", attr);
            if (c.dropped) {
                int listWidth = static_cast<int>(shown.size()) + 1;
                for (size_t i = 0; i < c.items.size(); ++i) {
                    std::string item = " " + c.items[i];
                    item.resize(static_cast<size_t>(listWidth), ' ');
                    s.text(col, row + 1 + static_cast<int>(i), item,
                           static_cast<int16_t>(i) == c.selection ? kReverse : "\x1b[47m\x1b[30m");
                }
            }
            break;
        }
    }
}

std::string DrawStack(const DialogStack& stack, int width, int height) {
    Screen s(width, height);
    s.fill(0, 0, width, height, "\x1b[44m");  // the desktop
    int ownerCol = 0, ownerRow = 0;
    Caret caret;
    for (size_t i = 0; i < stack.size(); ++i) {
        const Dialog& d = *stack[i];
        // A dialog's position is relative to its owner's client area, the first to the screen.
        int col = (i == 0 ? 0 : ownerCol) + Col(d.x) + (i == 0 ? 1 : 0);
        int row = (i == 0 ? 0 : ownerRow) + Row(d.y) + (i == 0 ? 1 : 0);
        int w = Col(d.cx) + 1, h = Row(d.cy) + 1;
        s.fill(col - 1, row - 1, w + 2, h + 2, "\x1b[47m\x1b[30m");
        s.box(col - 1, row - 1, w + 2, h + 2, "", "\x1b[47m\x1b[30m");
        s.text(col, row - 1, " " + d.caption + " ", "\x1b[44m\x1b[97m\x1b[1m");
        bool top = i + 1 == stack.size();
        Caret dialogCaret;
        for (size_t k = 0; k < d.controls.size(); ++k) {
            const Control& c = d.controls[k];
            if (!c.visible() || c.dropped) continue;
            DrawControl(s, c, top && static_cast<int>(k) == d.focus, col, row, dialogCaret);
        }
        // Drop-down lists lie over the controls below them.
        for (size_t k = 0; k < d.controls.size(); ++k)
            if (d.controls[k].dropped)
                DrawControl(s, d.controls[k], top && static_cast<int>(k) == d.focus, col, row,
                            dialogCaret);
        if (top) caret = dialogCaret;
        ownerCol = col;
        ownerRow = row;
    }
    s.text(0, height - 1,
           " Tab next  Arrows choose  Space press  Alt+letter jump  Enter OK  Esc cancel",
           "\x1b[46m\x1b[30m");
    std::string out = s.render();
    if (caret.col >= 0)
        out += "\x1b[" + std::to_string(caret.row + 1) + ";" + std::to_string(caret.col + 1) +
               "H\x1b[?25h";
    else
        out += "\x1b[?25l";
    return out;
}

// The terminal as the dialog manager's screen and keyboard: raw keys in, the dialogs drawn out.
class TerminalInput : public win16::DialogInputSource {
public:
    TerminalInput() {
        tcgetattr(STDIN_FILENO, &saved_);
        termios raw = saved_;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
        raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
        write("\x1b[?1049h\x1b[?25l\x1b[2J");
    }
    ~TerminalInput() override {
        write("\x1b[0m\x1b[?25h\x1b[?1049l");
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }

    std::optional<DialogInput> next(const DialogStack& stack) override {
        for (;;) {
            draw(stack);
            std::optional<std::optional<DialogInput>> key = readKey();
            if (!key) continue;  // a key the dialogs do not use
            return *key;
        }
    }

    void showText(const std::string& title, const std::string& text) override {
        int width, height;
        size(width, height);
        Screen s(width, height);
        s.fill(0, 0, width, height, "\x1b[44m");
        std::vector<std::string> lines;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        size_t longest = title.size() + 4;
        for (const auto& l : lines) longest = std::max(longest, l.size());
        int w = static_cast<int>(longest) + 4, h = static_cast<int>(lines.size()) + 4;
        int col = std::max(0, (width - w) / 2), row = std::max(0, (height - h) / 2);
        s.fill(col, row, w, h, "\x1b[47m\x1b[30m");
        s.box(col, row, w, h, title, "\x1b[47m\x1b[30m");
        for (size_t i = 0; i < lines.size(); ++i)
            s.text(col + 2, row + 1 + static_cast<int>(i), lines[i], "\x1b[47m\x1b[30m");
        s.text(col + 2, row + h - 2, "Press any key to return", "\x1b[47m\x1b[30m\x1b[1m");
        write(s.render() + "\x1b[?25l");
        readKey();
    }

private:
    static void write(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    static void size(int& width, int& height) {
        winsize ws{};
        width = 80;
        height = 24;
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col && ws.ws_row) {
            width = ws.ws_col;
            height = ws.ws_row;
        }
    }
    void draw(const DialogStack& stack) {
        int width, height;
        size(width, height);
        write(DrawStack(stack, width, height));
    }
    static int readByte(int timeoutMs) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return -1;
        unsigned char c;
        return ::read(STDIN_FILENO, &c, 1) == 1 ? c : -2;
    }
    // Nothing for a key without meaning here; an empty input for the end of input.
    std::optional<std::optional<DialogInput>> readKey() {
        using W = DialogInput;
        int c = readByte(-1);
        if (c < 0 || c == 0x03 || c == 0x04) return std::optional<DialogInput>();  // ^C, ^D, EOF
        switch (c) {
            case '\t':
                return W::Key(win16::VK_TAB);
            case '\r':
            case '\n':
                return W::Key(win16::VK_RETURN);
            case 0x7F:
            case 0x08:
                return W::Key(win16::VK_BACK);
            case ' ':
                return W::Key(win16::VK_SPACE);
            case 0x1B:
                break;
            default:
                if (c >= 0x20 && c < 0x7F) return W::Char(static_cast<char>(c));
                return std::nullopt;
        }
        int n = readByte(40);
        if (n < 0) return W::Key(win16::VK_ESCAPE);
        if (n != '[' && n != 'O') {
            if (n >= 0x20 && n < 0x7F) return W::Alt(static_cast<char>(n));
            return std::nullopt;
        }
        std::string seq;
        for (;;) {
            int b = readByte(40);
            if (b < 0) return std::nullopt;
            seq += static_cast<char>(b);
            if (b >= 0x40 && b <= 0x7E) break;
        }
        static const std::map<std::string, uint16_t> keys = {
            {"A", win16::VK_UP},      {"B", win16::VK_DOWN},    {"C", win16::VK_RIGHT},
            {"D", win16::VK_LEFT},    {"H", win16::VK_HOME},    {"F", win16::VK_END},
            {"1~", win16::VK_HOME},   {"7~", win16::VK_HOME},   {"4~", win16::VK_END},
            {"8~", win16::VK_END},    {"3~", win16::VK_DELETE}, {"5~", win16::VK_PRIOR},
            {"6~", win16::VK_NEXT},   {"S", win16::VK_F4},      {"14~", win16::VK_F4},
            {"1;3B", win16::VK_DOWN},
        };
        if (seq == "Z") return W::Key(win16::VK_TAB, true);
        auto it = keys.find(seq);
        if (it == keys.end()) return std::nullopt;
        DialogInput in = W::Key(it->second);
        in.alt = seq == "1;3B";
        return in;
    }

    termios saved_{};
};

struct SetupOptions {
    std::string windir;
};

// The settings the dialogs change, as SYSTEM.INI holds them.
std::map<std::string, std::string> Settings(Machine& m) {
    std::map<std::string, std::string> out;
    for (const char* key : {"SerialPort", "BaudRate", "DataBits", "StopBits", "Parity"}) {
        std::string value;
        if (m.profiles().lookup("OXALMID.DRV", key, &value, "SYSTEM.INI")) out[key] = value;
    }
    return out;
}

int RunSetup(const SetupOptions& o) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "oxal: setup shows a dialog and needs a terminal\n");
        return 2;
    }
    auto windir = ResolveWindowsDirectory(o.windir);
    if (!windir) return 2;
    Machine machine(StandardMachineOptions(*windir));
    std::map<std::string, std::string> before = Settings(machine);
    LRESULT result;
    {
        TerminalInput terminal;
        machine.user().dialogs().setInput(&terminal);
        result = machine.sendDriverMessage(DRV_CONFIGURE, 0, 0);
        machine.user().dialogs().setInput(nullptr);
    }
    if (result == -1) {
        std::fprintf(stderr, "oxal: the driver's setup dialog could not be created\n");
        return 1;
    }
    std::map<std::string, std::string> after = Settings(machine);
    std::printf("SYSTEM.INI  %s\n", (*windir / "SYSTEM.INI").string().c_str());
    bool changed = false;
    for (const char* key : {"SerialPort", "BaudRate", "DataBits", "StopBits", "Parity"}) {
        auto b = before.find(key), a = after.find(key);
        std::string was = b == before.end() ? "(not set)" : b->second;
        std::string now = a == after.end() ? "(not set)" : a->second;
        if (was == now) continue;
        std::printf("  [OXALMID.DRV] %-10s %s -> %s\n", key, was.c_str(), now.c_str());
        changed = true;
    }
    if (!changed) std::printf("  no setting changed\n");
    if (result == DRVCNF_RESTART)
        std::printf(
            "Restart needed: Windows must restart before the driver uses the new settings.\n");
    else
        std::printf("No restart needed.\n");
    return 0;
}

}  // namespace

void RegisterSetup(CLI::App& app, Context& context) {
    auto o = std::make_shared<SetupOptions>();
    CLI::App* cmd = app.add_subcommand(
        "setup", "Run the driver's setup dialog in the terminal: COM port and serial settings");
    cmd->add_option("--windir", o->windir,
                    "Windows directory to use (default: the per-user data folder)");
    cmd->callback([o, &context] { context.exitCode = RunSetup(*o); });
}

}  // namespace oxal::cli
