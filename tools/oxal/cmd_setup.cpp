// oxal setup: the driver's configuration dialog in the terminal. The dialog runs as the driver
// runs it, through DRV_CONFIGURE; the terminal draws the dialogs from their templates (a
// character cell is 4 by 8 dialog units, the size of an average character) and feeds the
// dialog manager its keys.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

#include "boot.h"
#include "commands.h"
#include "options.h"
#include "stop.h"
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
namespace fs = std::filesystem;

// Dialog units to character cells, rounded to the nearest.
int Col(int x) {
    // Halves go up: x = 5 gives 7 / 4 = 1 and x = 6 gives 8 / 4 = 2.
    return (x + 2) / 4;
}
int Row(int y) {
    // The same rounding with 8 units to a row: y = 11 gives row 1, y = 12 gives row 2.
    return (y + 4) / 8;
}

// A screen of cells, each holding one UTF-8 character and its SGR attributes.
class Screen {
public:
    // The cells start with an empty character and no attributes, which render() prints as plain
    // blanks.
    Screen(int width, int height)
        : width_(width), height_(height), cells_(static_cast<size_t>(width * height)) {}
    void put(int col, int row, const std::string& ch, const std::string& attr = "") {
        // Clipping happens here for every drawing method, so callers may pass positions partly or
        // wholly off the screen, as a dropped list or an oversized text box can.
        if (col < 0 || row < 0 || col >= width_ || row >= height_) return;
        // Cells are stored row by row. A later put replaces both character and attributes, so
        // whatever is drawn last lies on top.
        cells_[static_cast<size_t>(row * width_ + col)] = {ch, attr};
    }
    // ASCII text, one cell a byte; `underline` marks one position.
    void text(int col, int row, const std::string& s, const std::string& attr = "",
              int underline = -1) {
        // Each byte becomes a cell of its own, so a multi-byte character has to go through put()
        // as one string instead.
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
        // The edges leave out the corner cells, which are set afterwards. The inside is left
        // untouched, so a caller that wants an opaque box fills it first.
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
            // Each row is addressed explicitly instead of being reached by a newline, so filling
            // the last column or the last row does not depend on how the terminal wraps or
            // scrolls.
            out += "\x1b[" + std::to_string(r + 1) + ";1H";
            for (int c = 0; c < width_; ++c) {
                const Cell& cell = cells_[static_cast<size_t>(r * width_ + c)];
                // Attributes are sent only where they change along the row. The reset before the
                // new ones keeps bold or underline of the previous cell from carrying over.
                if (cell.attr != last) {
                    out += "\x1b[0m" + cell.attr;
                    last = cell.attr;
                }
                out += cell.ch.empty() ? " " : cell.ch;
            }
            // Ending each row with a reset is what makes the empty `last` at the start of the next
            // row true.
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
    // A negative column means there is no caret to show; DrawStack then hides the terminal's
    // cursor.
    int col = -1, row = -1;
};

// Draws one control at its dialog's client origin plus its own position, both in cells. Only a
// focused edit field writes to `caret`; for the other kinds it stays as the caller passed it.
void DrawControl(Screen& s, const Control& c, bool focused, int originCol, int originRow,
                 Caret& caret) {
    int col = originCol + Col(c.x), row = originRow + Row(c.y);
    // A control narrower than half a cell still gets one cell, which also keeps the width
    // arithmetic of the edit field below from reaching zero.
    int width = Col(c.cx) > 0 ? Col(c.cx) : 1;
    std::string label = c.label();
    int mark = -1;
    if (char m = c.mnemonic()) {
        std::string lower = label;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // The search runs on a lower-cased copy, so a capital in the label can match, while the
        // label itself is drawn unchanged. No match leaves the mark at -1 and underlines nothing.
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
            // Two cells go to the brackets and the label is centred in the rest. With width 12 and
            // "OK", inner is 10 and pad is 8, four blanks on each side; an odd pad puts the extra
            // blank on the right. A label longer than inner gets no padding and widens the button.
            int inner = width - 2;
            int pad =
                inner > static_cast<int>(label.size()) ? inner - static_cast<int>(label.size()) : 0;
            std::string face = std::string(pad / 2, ' ') + label + std::string(pad - pad / 2, ' ');
            std::string a = attr + (c.defaultButton ? kBold : "") + (focused ? kReverse : "");
            s.text(col, row, c.defaultButton ? "<" : "[", a);
            // The underline position moves right by the left padding, since it is counted within
            // the face and not within the label.
            s.text(col + 1, row, face, a, mark >= 0 ? pad / 2 + mark : -1);
            s.text(col + 1 + static_cast<int>(face.size()), row, c.defaultButton ? ">" : "]", a);
            break;
        }
        case ControlKind::Edit: {
            // Scroll so that the caret stays in view, as a field that scrolls horizontally does.
            size_t first = c.caret >= static_cast<size_t>(width)
                               ? c.caret - static_cast<size_t>(width) + 1
                               : 0;
            // With width 5 and the caret at 7, first is 3 and the caret lands in the last cell, 7
            // - 3 = 4. substr needs first to lie within the text, which holds while the caret is
            // not past the text's end.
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
            // At least two rows, so that the up and down arrows do not share a cell.
            int height = Row(c.cy) > 1 ? Row(c.cy) : 2;
            s.put(col, row, "▲", attr);
            for (int r = row + 1; r < row + height - 1; ++r) s.put(col, r, "│", attr);
            s.put(col, row + height - 1, "▼", attr);
            break;
        }
        case ControlKind::ComboBox: {
            std::string shown = " " + c.text;
            // The text takes width - 2 cells and the arrow one more: a width of 10 gives 8 cells
            // of text with the arrow in the ninth. A width of 3 or less leaves one cell of text.
            shown.resize(static_cast<size_t>(width > 3 ? width - 2 : 1), ' ');
            s.text(col, row, shown, focused ? attr + kReverse : attr + "\x1b[4m");
            s.put(col + static_cast<int>(shown.size()), row, "▼", attr);
            if (c.dropped) {
                // The list is as wide as the text and arrow together and starts on the row below.
                // StackExtent computes the same rectangle from the template, so the two must
                // change together.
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

// Where each dialog of the stack stands, in cells: a dialog's position is relative to its
// owner's client area, the first one's to the screen.
struct Placed {
    int col, row, w, h;  // the client area; the frame lies one cell around it
};

// Turns the stack into absolute cell positions, walking from the first dialog up, because each
// dialog's place depends on the one before it. The result has one entry for each dialog, in the
// same order.
std::vector<Placed> Layout(const DialogStack& stack) {
    std::vector<Placed> placed;
    int ownerCol = 0, ownerRow = 0;
    for (size_t i = 0; i < stack.size(); ++i) {
        const Dialog& d = *stack[i];
        Placed p;
        // The first dialog starts one cell in, so that at x = 0 its client area is at column 1 and
        // its frame at column 0. A later dialog at x = 20 stands 5 columns right of its owner's
        // client area.
        p.col = (i == 0 ? 1 : ownerCol) + Col(d.x);
        p.row = (i == 0 ? 1 : ownerRow) + Row(d.y);
        p.w = Col(d.cx) + 1;
        p.h = Row(d.cy) + 1;
        placed.push_back(p);
        ownerCol = p.col;
        ownerRow = p.row;
    }
    return placed;
}

// The cells the dialogs cover, frames and open drop-down lists included (inclusive bounds).
struct Extent {
    int left = 0, top = 0, right = -1, bottom = -1;
    // Both bounds are covered cells, hence the + 1. The initial right of -1 makes an extent that
    // covers nothing 0 wide.
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
};

Extent StackExtent(const DialogStack& stack, const std::vector<Placed>& placed) {
    Extent e;
    bool first = true;
    auto cover = [&](int left, int top, int right, int bottom) {
        // The first rectangle replaces the initial bounds instead of being merged with them;
        // otherwise the extent would always reach back to the screen's corner at 0, 0.
        if (first) {
            e = {left, top, right, bottom};
            first = false;
            return;
        }
        e.left = std::min(e.left, left);
        e.top = std::min(e.top, top);
        e.right = std::max(e.right, right);
        e.bottom = std::max(e.bottom, bottom);
    };
    for (size_t i = 0; i < stack.size(); ++i) {
        const Placed& p = placed[i];
        // One frame cell on each side of the client area: with col 1 and w 40 it spans columns 0
        // to 41, which is the w + 2 cells DrawStack fills.
        cover(p.col - 1, p.row - 1, p.col + p.w, p.row + p.h);
        for (const Control& c : stack[i]->controls) {
            if (c.kind != ControlKind::ComboBox || !c.dropped) continue;
            int col = p.col + Col(c.x), row = p.row + Row(c.y);
            // Matches the width DrawControl gives an open list: Col(c.cx) - 2 cells of text plus
            // the arrow, or 1 + 1 when the control is 3 cells wide or less.
            int width = Col(c.cx) > 3 ? Col(c.cx) - 1 : 2;
            // The bounds run from the field's own row to the last item, so a list that hangs out
            // below the frame enlarges the space the dialogs need.
            cover(col, row, col + width - 1, row + static_cast<int>(c.items.size()));
        }
    }
    return e;
}

const char* const kHelpBar =
    " Tab next  Arrows choose  Space press  Alt+letter jump  Enter OK  Esc cancel";

// What the terminal shows: the dialogs, or, when the terminal is smaller than they are, what
// size they need.
struct Frame {
    std::string out;
    // False when the size message was drawn in place of the dialogs; TerminalInput::next then
    // holds back the keys other than Esc.
    bool fits = true;
};

Frame DrawTooSmall(int width, int height, const Extent& need) {
    Screen s(width, height);
    s.fill(0, 0, width, height, "\x1b[44m\x1b[97m");
    std::string text = "The terminal is " + std::to_string(width) + "x" + std::to_string(height) +
                       "; the setup dialog needs " + std::to_string(need.width()) + "x" +
                       std::to_string(need.height() + 1) +
                       ". Make the window larger, or press Esc to cancel.";
    // Word-wrapped into whatever width there is.
    int row = 0;
    size_t at = 0;
    while (at < text.size() && row < height) {
        // At least one character is taken even at width 0, so the loop moves forward.
        size_t take = std::min(text.size() - at, static_cast<size_t>(std::max(width, 1)));
        if (at + take < text.size()) {
            // The search includes the character just after the slice, so a word that ends exactly
            // at the edge stays whole. A word longer than the line has no blank after `at` and is
            // cut at the edge.
            size_t blank = text.rfind(' ', at + take);
            if (blank != std::string::npos && blank > at) take = blank - at;
        }
        s.text(0, row++, text.substr(at, take), "\x1b[44m\x1b[97m\x1b[1m");
        at += take;
        while (at < text.size() && text[at] == ' ') ++at;
    }
    return {s.render() + "\x1b[?25l", false};
}

Frame DrawStack(const DialogStack& stack, int width, int height) {
    std::vector<Placed> placed = Layout(stack);
    Extent need = StackExtent(stack, placed);
    // At the template's position when it fits; moved up and left as far as needed when only
    // the position does not; otherwise the terminal is too small to use the dialogs at all.
    int dx = 0, dy = 0;
    // The shift puts the rightmost covered cell in the last column: at width 80 with need.right =
    // 85, dx is -6 and 85 becomes 79.
    if (need.right >= width) dx = width - 1 - need.right;
    // The last row belongs to the help bar, so the lowest usable row is height - 2: at height 24
    // with need.bottom = 25, dy is -3 and the dialogs end on row 22.
    if (need.bottom >= height - 1) dy = height - 2 - need.bottom;
    // After the shift the right and bottom edges fit; if the left or top edge has gone off the
    // screen, no position shows everything.
    if (need.left + dx < 0 || need.top + dy < 0) return DrawTooSmall(width, height, need);

    Screen s(width, height);
    s.fill(0, 0, width, height, "\x1b[44m");  // the desktop
    Caret caret;
    // Drawn from the first dialog up, so that each one covers its owner. Only the last shows a
    // focused control and supplies the caret.
    for (size_t i = 0; i < stack.size(); ++i) {
        const Dialog& d = *stack[i];
        int col = placed[i].col + dx, row = placed[i].row + dy;
        int w = placed[i].w, h = placed[i].h;
        s.fill(col - 1, row - 1, w + 2, h + 2, "\x1b[47m\x1b[30m");
        s.box(col - 1, row - 1, w + 2, h + 2, "", "\x1b[47m\x1b[30m");
        s.text(col, row - 1, " " + d.caption + " ", "\x1b[44m\x1b[97m\x1b[1m");
        bool top = i + 1 == stack.size();
        Caret dialogCaret;
        for (size_t k = 0; k < d.controls.size(); ++k) {
            const Control& c = d.controls[k];
            // A control with an open list is left for the second pass, which draws its field and
            // its list together.
            if (!c.visible() || c.dropped) continue;
            DrawControl(s, c, top && static_cast<int>(k) == d.focus, col, row, dialogCaret);
        }
        // Drop-down lists lie over the controls below them.
        for (size_t k = 0; k < d.controls.size(); ++k)
            if (d.controls[k].dropped)
                DrawControl(s, d.controls[k], top && static_cast<int>(k) == d.focus, col, row,
                            dialogCaret);
        if (top) caret = dialogCaret;
    }
    s.text(0, height - 1, kHelpBar, "\x1b[46m\x1b[30m");
    std::string out = s.render();
    // This has to follow the rendered cells, because printing them moves the cursor. Terminal
    // positions count from 1, cells from 0.
    if (caret.col >= 0)
        out += "\x1b[" + std::to_string(caret.row + 1) + ";" + std::to_string(caret.col + 1) +
               "H\x1b[?25h";
    else
        out += "\x1b[?25l";
    return {out, true};
}

// SIGWINCH wakes the key reader through a pipe, so that a resize between two keys is drawn at
// once and none is lost to a race with poll().
int g_resizePipe[2] = {-1, -1};

void OnResize(int) {
    // The handler can interrupt code between a failed call and its look at errno, so the value is
    // put back before returning.
    int saved = errno;
    char c = 1;
    // The pipe does not block, so a full one makes this write fail instead of hanging the handler.
    // Nothing is lost by that, since the bytes already waiting will wake the reader.
    [[maybe_unused]] ssize_t n = ::write(g_resizePipe[1], &c, 1);
    errno = saved;
}

// The terminal as the dialog manager's screen and keyboard: raw keys in, the dialogs drawn out.
class TerminalInput : public win16::DialogInputSource {
public:
    // Saves the terminal's settings and takes the screen over; the destructor undoes it. The
    // resize pipe is global, so only one object of this class may exist at a time.
    TerminalInput() {
        tcgetattr(STDIN_FILENO, &saved_);
        termios raw = saved_;
        // Without ISIG, Ctrl-C arrives as byte 0x03, which readKey turns into the end of input.
        // Without ICANON, keys come one by one instead of by the line.
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
        // Clearing ICRNL lets Enter arrive as '\r', and clearing IXON stops Ctrl-S and Ctrl-Q from
        // being taken for flow control.
        raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
        // The handler is installed only once the pipe it writes to exists. If the pipe cannot be
        // made, the descriptors stay -1, and both readByte and the destructor go by that.
        if (pipe2(g_resizePipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            struct sigaction sa {};
            sa.sa_handler = OnResize;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGWINCH, &sa, &savedWinch_);
        }
        // Switches to the alternate screen, so the shell's contents come back when the destructor
        // leaves it.
        write("\x1b[?1049h\x1b[?25l\x1b[2J");
    }
    ~TerminalInput() override {
        write("\x1b[0m\x1b[?25h\x1b[?1049l");
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        if (g_resizePipe[0] >= 0) {
            // The former handler returns before the pipe is closed; in the other order a late
            // resize would write to a closed or reused descriptor.
            sigaction(SIGWINCH, &savedWinch_, nullptr);
            ::close(g_resizePipe[0]);
            ::close(g_resizePipe[1]);
            g_resizePipe[0] = g_resizePipe[1] = -1;
        }
    }

    // Draws the stack, waits for one key and returns it. Each pass asks for the size again, so a
    // resize needs no handling beyond going round the loop. An empty result means the input has
    // ended or a stop signal came.
    std::optional<DialogInput> next(const DialogStack& stack) override {
        for (;;) {
            int width, height;
            size(width, height);
            Frame frame = DrawStack(stack, width, height);
            write(frame.out);
            Event e = readKey();
            if (e.kind == Event::End) return std::nullopt;
            if (e.kind != Event::Input) continue;  // a resize, or a key the dialogs do not use
            // Keys typed into dialogs one cannot see would act blindly: only Esc goes through.
            if (!frame.fits &&
                !(e.input.kind == DialogInput::Kind::Key && e.input.key == win16::VK_ESCAPE))
                continue;
            return e.input;
        }
    }

    // Shows the text in a centred box until a key is pressed. A resize draws it again; any other
    // event closes it, even a key the dialogs would ignore or the end of input.
    void showText(const std::string& title, const std::string& text) override {
        for (;;) {
            int width, height;
            size(width, height);
            Screen s(width, height);
            s.fill(0, 0, width, height, "\x1b[44m");
            std::vector<std::string> lines;
            std::stringstream in(text);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            size_t longest = title.size() + 4;
            for (const auto& l : lines) longest = std::max(longest, l.size());
            // The four extra rows are the two borders, a blank line and the prompt. With 3 lines,
            // h is 7: text on rows 1 to 3, the prompt on row 5 and the border on row 6.
            int w = static_cast<int>(longest) + 4, h = static_cast<int>(lines.size()) + 4;
            // A box larger than the screen starts at 0 and loses its right and lower parts to the
            // clipping in Screen::put.
            int col = std::max(0, (width - w) / 2), row = std::max(0, (height - h) / 2);
            s.fill(col, row, w, h, "\x1b[47m\x1b[30m");
            s.box(col, row, w, h, title, "\x1b[47m\x1b[30m");
            for (size_t i = 0; i < lines.size(); ++i)
                s.text(col + 2, row + 1 + static_cast<int>(i), lines[i], "\x1b[47m\x1b[30m");
            s.text(col + 2, row + h - 2, "Press any key to return", "\x1b[47m\x1b[30m\x1b[1m");
            write(s.render() + "\x1b[?25l");
            if (readKey().kind != Event::Resize) return;
        }
    }

private:
    struct Event {
        enum Kind { Input, Ignored, Resize, End } kind;
        DialogInput input{};
    };

    static void write(const std::string& s) {
        size_t done = 0;
        // A terminal may take only part of a frame at once, so the rest is sent in further calls.
        // An error other than an interruption drops the remainder without a report.
        while (done < s.size()) {
            ssize_t n = ::write(STDOUT_FILENO, s.data() + done, s.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    static void size(int& width, int& height) {
        winsize ws{};
        width = 80;
        height = 24;
        // Some terminals report a size of 0 by 0; the 80 by 24 set above then stands, as it does
        // when the call fails.
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col && ws.ws_row) {
            width = ws.ws_col;
            height = ws.ws_row;
        }
    }
    // Negative like the other results that are not bytes, so a caller must compare with it before
    // testing for a value below 0, as readKey does.
    static constexpr int kResized = -3;
    // A byte of input, -1 when none came in time or input ended, kResized on a resize.
    static int readByte(int timeoutMs) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {g_resizePipe[0], POLLIN, 0}};
        for (;;) {
            if (StopSignal()) return -1;
            // With no resize pipe only the first entry is polled; the second keeps its zero
            // revents and the test below fails as it should.
            int n = poll(p, g_resizePipe[0] >= 0 ? 2 : 1, timeoutMs);
            // SIGTERM or SIGHUP ends the dialog as Esc would, so that the terminal is put back.
            if (n < 0 && errno == EINTR && StopSignal()) return -1;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            // The resize is looked at before the keyboard. A key that came at the same moment
            // stays unread in the terminal and is returned by the next call.
            if (p[1].revents & POLLIN) {
                char drain[64];
                // Reads until the non-blocking pipe is empty, so that a burst of resizes causes
                // one redraw.
                while (::read(g_resizePipe[0], drain, sizeof drain) > 0) {
                }
                return kResized;
            }
            unsigned char c;
            ssize_t got = ::read(STDIN_FILENO, &c, 1);
            if (got < 0 && errno == EINTR && StopSignal()) return -1;
            if (got < 0 && errno == EINTR) continue;
            // End of input and a failed read give -2. Callers treat it like -1, as a negative
            // value that is not kResized.
            return got == 1 ? c : -2;
        }
    }
    // An escape sequence's next byte: a resize in the middle of one is drawn after it.
    static int readSequenceByte() {
        for (;;) {
            // Terminals send the bytes of a sequence together, so 40 ms of silence means that no
            // more belong to it.
            int b = readByte(40);
            if (b != kResized) return b;
        }
    }
    // Turns the bytes of one key into one event: plain characters directly, Esc by what follows
    // it. An unknown key becomes Ignored, so that next() simply waits for another.
    Event readKey() {
        using W = DialogInput;
        auto input = [](DialogInput in) { return Event{Event::Input, in}; };
        const Event ignored{Event::Ignored, {}};
        // Waits without a time limit; only the bytes after an Esc are timed.
        int c = readByte(-1);
        if (c == kResized) return {Event::Resize, {}};
        if (c < 0 || c == 0x03 || c == 0x04) return {Event::End, {}};  // ^C, ^D, end of input
        switch (c) {
            case '\t':
                return input(W::Key(win16::VK_TAB));
            case '\r':
            case '\n':
                return input(W::Key(win16::VK_RETURN));
            case 0x7F:
            case 0x08:
                return input(W::Key(win16::VK_BACK));
            case ' ':
                return input(W::Key(win16::VK_SPACE));
            case 0x1B:
                break;
            default:
                // Only printable ASCII passes. Each byte of a UTF-8 character beyond it is ignored
                // separately.
                if (c >= 0x20 && c < 0x7F) return input(W::Char(static_cast<char>(c)));
                return ignored;
        }
        int n = readSequenceByte();
        // Nothing followed in time, so this was the Esc key itself and not the start of a
        // sequence.
        if (n < 0) return input(W::Key(win16::VK_ESCAPE));
        // Terminals send Alt with a letter as Esc and then the letter. '[' and 'O' start the
        // cursor and function key sequences, so Alt with either of those is not recognised.
        if (n != '[' && n != 'O') {
            if (n >= 0x20 && n < 0x7F) return input(W::Alt(static_cast<char>(n)));
            return ignored;
        }
        std::string seq;
        for (;;) {
            int b = readSequenceByte();
            // A sequence that breaks off is dropped; passing it on as Esc would cancel the dialog.
            if (b < 0) return ignored;
            seq += static_cast<char>(b);
            // Parameters such as digits and ';' lie below 0x40, so the first byte from 0x40 to
            // 0x7E ends the sequence. Page Up, Esc [ 5 ~, leaves "5~" in seq.
            if (b >= 0x40 && b <= 0x7E) break;
        }
        // The introducer is not part of the string, so Esc [ A and Esc O A both find "A". Several
        // spellings lead to one key because terminals differ in what they send for Home, End and
        // F4.
        static const std::map<std::string, uint16_t> keys = {
            {"A", win16::VK_UP},      {"B", win16::VK_DOWN},    {"C", win16::VK_RIGHT},
            {"D", win16::VK_LEFT},    {"H", win16::VK_HOME},    {"F", win16::VK_END},
            {"1~", win16::VK_HOME},   {"7~", win16::VK_HOME},   {"4~", win16::VK_END},
            {"8~", win16::VK_END},    {"3~", win16::VK_DELETE}, {"5~", win16::VK_PRIOR},
            {"6~", win16::VK_NEXT},   {"S", win16::VK_F4},      {"14~", win16::VK_F4},
            {"1;3B", win16::VK_DOWN},
        };
        // Shift+Tab has a sequence of its own and is kept out of the table, which holds key codes
        // without modifiers.
        if (seq == "Z") return input(W::Key(win16::VK_TAB, true));
        auto it = keys.find(seq);
        if (it == keys.end()) return ignored;
        DialogInput in = W::Key(it->second);
        // The table gives this sequence the plain Down key; the flag makes it Alt+Down.
        in.alt = seq == "1;3B";
        return input(in);
    }

    termios saved_{};
    struct sigaction savedWinch_ {};
};

struct SetupOptions {
    std::string windir;
};

const char* const kSettingKeys[] = {"SerialPort", "BaudRate", "DataBits", "StopBits", "Parity"};

// What the dialogs wrote, key by key, as the profile functions recorded it: the value before the
// first write and after the last.
struct SettingChange {
    std::string key;
    std::optional<std::string> before, after;
};

// Folds the recorded writes into one entry for each key. COM1 to COM2 and then back to COM1 ends
// with before equal to after, which RunSetup leaves out of its list.
std::vector<SettingChange> SettingChanges(const std::vector<win16::FileChange>& changes) {
    std::vector<SettingChange> out;
    for (const win16::FileChange& c : changes) {
        // A change recorded without a key names no setting to report.
        if (c.key.empty()) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const SettingChange& s) {
            return strcasecmp(s.key.c_str(), c.key.c_str()) == 0;
        });
        if (it == out.end()) {
            out.push_back({c.key, c.before, c.after});
        } else {
            // Only `after` moves on; `before` keeps the value from the first write.
            it->after = c.after;
        }
    }
    // In the order of the dialogs' fields, then any other.
    auto rank = [](const std::string& key) {
        for (size_t i = 0; i < std::size(kSettingKeys); ++i)
            if (strcasecmp(key.c_str(), kSettingKeys[i]) == 0) return i;
        // Other keys share the rank after the last known one, and the stable sort leaves them in
        // the order they were first written.
        return std::size(kSettingKeys);
    };
    std::stable_sort(out.begin(), out.end(), [&](const SettingChange& a, const SettingChange& b) {
        return rank(a.key) < rank(b.key);
    });
    return out;
}

// Runs the dialog and reports what it wrote. The result is the exit code: 2 when the setup cannot
// start, 1 when the dialog was not created or a write failed, 0 otherwise, apart from a stop
// signal, whose code comes from StoppedInRealTime.
int RunSetup(const SetupOptions& o) {
    auto windir = FindWindowsDirectory(o.windir);
    // FindWindowsDirectory has already printed the reason.
    if (!windir) return 2;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        Complain("setup shows a dialog and needs a terminal");
        return 2;
    }
    Machine machine(StandardMachineOptions(*windir));
    // Must come before the dialog opens, because readByte looks at StopSignal() to leave its wait.
    CatchStopSignals();
    win16::DosFileSystem& drive = machine.files();
    // Counted before the dialog runs, so that anything recorded while the machine was being set up
    // is not reported as the user's change.
    size_t changesBefore = drive.changes().size(), failuresBefore = drive.failures().size();
    LRESULT result;
    {
        // The inner block ends the terminal's life before the first line is printed; inside it,
        // the report would go to the alternate screen and vanish with it.
        TerminalInput terminal;
        machine.user().dialogs().setInput(&terminal);
        result = machine.sendDriverMessage(DRV_CONFIGURE, 0, 0);
        // The dialog manager holds a plain pointer to `terminal`, so it is cleared while the
        // object still exists.
        machine.user().dialogs().setInput(nullptr);
    }
    if (result == -1) {
        Complain("the driver's setup dialog could not be created");
        return 1;
    }
    std::vector<win16::FileChange> changes(drive.changes().begin() + changesBefore,
                                           drive.changes().end());
    std::vector<win16::FileFailure> failures(drive.failures().begin() + failuresBefore,
                                             drive.failures().end());
    fs::path systemIni = *drive.hostPath("SYSTEM.INI");
    std::printf("SYSTEM.INI  %s\n", systemIni.string().c_str());
    bool shown = false;
    for (const SettingChange& c : SettingChanges(changes)) {
        if (c.before == c.after) continue;
        // Values as the file held them: control bytes are shown, not sent to the terminal.
        std::printf("  [OXALMID.DRV] %-10s %s -> %s\n", c.key.c_str(),
                    c.before ? Printable(*c.before).c_str() : "(not set)",
                    c.after ? Printable(*c.after).c_str() : "(not set)");
        shown = true;
    }
    if (!shown) std::printf("  no setting changed\n");
    // What was saved before the signal stays saved, and is reported above.
    if (StopSignal()) return StoppedInRealTime();
    // A failed write takes precedence over the restart messages. Only the first failure is named,
    // even if there were several.
    if (!failures.empty()) {
        std::printf("%s: %s could not be written: %s.\n",
                    changes.empty() ? "Nothing changed" : "Not every setting was saved",
                    failures.front().path.string().c_str(), failures.front().reason.c_str());
        return 1;
    }
    if (!changes.empty())
        std::printf(
            "Restart needed: Windows must restart before the driver uses the new settings.\n");
    else if (result == DRVCNF_RESTART)
        std::printf("No restart needed: the settings are as they were.\n");
    else
        std::printf("No restart needed: the setup was cancelled.\n");
    return 0;
}

}  // namespace

void RegisterSetup(CLI::App& app, Context& context) {
    // Shared with the callback because the options are filled in and used after this function has
    // returned. The context is captured by reference and must outlive the parsing.
    auto o = std::make_shared<SetupOptions>();
    CLI::App* cmd = app.add_subcommand(
        "setup", "Run the driver's setup dialog in the terminal: COM port and serial settings");
    AddWindirOption(cmd, o->windir);
    cmd->callback([o, &context] { context.exitCode = RunSetup(*o); });
}

}  // namespace oxal::cli
