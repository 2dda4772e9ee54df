/*
 * Builds each dialog from its resource template and runs a nested loop that takes one input at a
 * time and turns it into focus moves, edits, selections and messages to the dialog's procedure.
 * The procedure is called directly, and from inside that call it may use the public functions
 * below or open another dialog, whose loop then finishes first. State therefore changes before the
 * message that reports it goes out. Controls are addressed by their index in the dialog's list,
 * and a focus of -1 means that nothing is focused. Ending a dialog just sets a flag, which its
 * loop tests after the current input has been handled.
 */
#include "win16/dialogs.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace oxal::win16 {

namespace {

// The low word comes first in the arguments: 0x4004 and 0x0300 give 0x03004004. The high word is
// widened to 32 bits before the shift so that no bits are lost.
LPARAM MakeLong(uint16_t low, uint16_t high) {
    return static_cast<LPARAM>((static_cast<uint32_t>(high) << 16) | low);
}

// Class names are compared without regard to case. A class that is none of the four is taken for a
// button, and the low four bits of the style then tell which kind; a default push button falls to
// the last case and is told apart later by its style.
ControlKind KindOf(const DialogItemTemplate& item) {
    if (strcasecmp(item.className, kStaticClass) == 0) return ControlKind::Static;
    if (strcasecmp(item.className, kEditClass) == 0) return ControlKind::Edit;
    if (strcasecmp(item.className, kScrollBarClass) == 0) return ControlKind::ScrollBar;
    if (strcasecmp(item.className, kComboBoxClass) == 0) return ControlKind::ComboBox;
    switch (item.style & 0x0F) {
        case BS_GROUPBOX:
            return ControlKind::GroupBox;
        case 0x04:  // BS_RADIOBUTTON
        case BS_AUTORADIOBUTTON:
            return ControlKind::RadioButton;
        default:
            return ControlKind::PushButton;
    }
}

}  // namespace

char Control::mnemonic() const {
    // Testing i + 1 against the size ignores an "&" at the very end and keeps the empty text from
    // being read. An "&&" is stepped over whole, so "Save && E&xit" gives 'x' and not a space.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        return static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 1])));
    }
    return 0;
}

std::string Control::label() const {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Skipping to the character after "&" and copying it unseen handles both forms: "&OK"
        // becomes "OK" and "A&&B" becomes "A&B". An "&" that ends the text has nothing after it
        // and is kept.
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// If several controls share an id, the first in template order is returned. The pointer leads into
// the controls vector, which is filled before the dialog is opened and does not grow afterwards,
// so it holds until the dialog closes.
Control* Dialog::find(int16_t id) {
    for (Control& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

const Control* Dialog::find(int16_t id) const {
    for (const Control& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

// --- The script ---

ScriptedInput& ScriptedInput::key(uint16_t vk, bool shift) {
    steps_.push_back({DialogInput::Key(vk, shift), {}});
    return *this;
}
ScriptedInput& ScriptedInput::alt(char letter) {
    steps_.push_back({DialogInput::Alt(letter), {}});
    return *this;
}
ScriptedInput& ScriptedInput::type(const std::string& text) {
    // Each byte becomes a step of its own, so checks and inputs count single characters.
    for (char c : text) steps_.push_back({DialogInput::Char(c), {}});
    return *this;
}
ScriptedInput& ScriptedInput::click(int16_t id) {
    steps_.push_back({DialogInput::Click(id), {}});
    return *this;
}
ScriptedInput& ScriptedInput::scroll(int16_t id, uint16_t code) {
    steps_.push_back({DialogInput::Scroll(id, code), {}});
    return *this;
}
ScriptedInput& ScriptedInput::close() {
    steps_.push_back({DialogInput::Close(), {}});
    return *this;
}
ScriptedInput& ScriptedInput::check(Check fn) {
    // The input half stays at its default, which is Close. An empty function passed here is
    // therefore not skipped but read as a request to close the dialog.
    steps_.push_back({{}, std::move(fn)});
    return *this;
}

// Checks are run on the way to the next input and use up none themselves, so several in a row all
// see the dialogs as the last input left them.
std::optional<DialogInput> ScriptedInput::next(const DialogStack& stack) {
    while (!steps_.empty()) {
        // The step is taken off the queue before its check runs, so a check that looks at or
        // extends the script finds it already advanced.
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (!step.check) return step.input;
        step.check(stack);
    }
    // Once set, the flag stays set. The modal loop answers the missing input with Close, so a
    // script that is too short still ends its dialogs.
    ranOut_ = true;
    return std::nullopt;
}

// --- The dialog manager ---

DialogStack DialogManager::stack() const {
    DialogStack s;
    // The pointers do not own the dialogs; each is good until its dialog's loop ends.
    for (const auto& d : dialogs_) s.push_back(d.get());
    return s;
}

// Finds the dialog that a handle belongs to, whether the handle is the dialog's own (index -1) or
// a control's (its position). Callers use the index to refuse the wrong sort of handle. If nothing
// is found, index is left as it was.
Dialog* DialogManager::dialogOf(HWND window, int* index) {
    for (auto& d : dialogs_) {
        if (d->hwnd == window) {
            if (index) *index = -1;
            return d.get();
        }
        for (size_t i = 0; i < d->controls.size(); ++i) {
            if (d->controls[i].hwnd == window) {
                if (index) *index = static_cast<int>(i);
                return d.get();
            }
        }
    }
    return nullptr;
}

// Returns the value given to endDialog, or -1 if the dialog could not be created. It does not
// return until the dialog has ended, and it may be entered again from the procedure it calls.
int16_t DialogManager::dialogBox(const ModuleResources* resources, const char* name, HWND owner,
                                 DLGPROC proc) {
    // Without a screen and a keyboard to run it on, a dialog cannot be created.
    if (!resources || !name || !proc || !input_) return -1;
    const DialogTemplate* t = nullptr;
    // The search runs through the whole table without stopping, so of two templates with the same
    // name the last is used.
    for (uint16_t i = 0; i < resources->dialogCount; ++i)
        if (strcasecmp(resources->dialogs[i].name, name) == 0) t = &resources->dialogs[i];
    if (!t) return -1;

    // The dialog is held by pointer so that the reference d stays good when a nested dialog makes
    // the dialogs_ vector grow.
    auto dialog = std::make_unique<Dialog>();
    Dialog& d = *dialog;
    d.hwnd = nextHwnd_;
    // Dialogs and controls draw their handles from one counter in steps of 4: a first dialog gets
    // 0x4000 and its controls 0x4004, 0x4008 and so on. One lookup can thus serve both.
    nextHwnd_ = static_cast<uint16_t>(nextHwnd_ + 4);
    d.owner = owner;
    d.source = t;
    d.caption = t->caption ? t->caption : "";
    d.x = t->x;
    d.y = t->y;
    d.cx = t->cx;
    d.cy = t->cy;
    d.style = t->style;
    d.proc = proc;
    for (uint16_t i = 0; i < t->itemCount; ++i) {
        const DialogItemTemplate& item = t->items[i];
        Control c;
        c.hwnd = nextHwnd_;
        nextHwnd_ = static_cast<uint16_t>(nextHwnd_ + 4);
        c.id = item.id;
        c.kind = KindOf(item);
        c.style = item.style;
        c.x = item.x;
        c.y = item.y;
        c.cx = item.cx;
        c.cy = item.cy;
        c.text = item.text ? item.text : "";
        c.enabled = !(item.style & WS_DISABLED);
        c.defaultButton =
            c.kind == ControlKind::PushButton && (item.style & 0x0F) == BS_DEFPUSHBUTTON;
        c.caret = c.text.size();
        d.controls.push_back(std::move(c));
    }
    opened_.push_back(t->name);
    // The dialog must be on the stack before WM_INITDIALOG is sent, because the procedure fills
    // its controls through functions that look the handle up there.
    dialogs_.push_back(std::move(dialog));

    int first = nextTabStop(d, -1, false);
    // wParam carries the control that is to get the focus, or 0 if there is no tab stop. A
    // procedure may already end the dialog here, and then the loop below reads no input at all.
    LRESULT initial = send(d, WM_INITDIALOG, first >= 0 ? d.controls[first].hwnd : 0, 0);
    // A procedure that answers nonzero leaves the focus to the dialog manager, unless it has
    // put the focus somewhere itself.
    if (initial && d.focus < 0 && first >= 0) moveFocus(d, first);
    while (!d.ended) {
        std::optional<DialogInput> in = input_->next(stack());
        handle(d, in ? *in : DialogInput::Close());
    }
    // The result is copied out first because pop_back destroys the dialog that d refers to. Nested
    // dialogs have removed themselves by now, so the last entry is this one.
    int16_t result = d.result;
    dialogs_.pop_back();
    return result;
}

LRESULT DialogManager::send(Dialog& d, UINT message, WPARAM wParam, LPARAM lParam) {
    return d.proc(d.hwnd, message, wParam, lParam);
}

// WM_COMMAND carries the control's id in wParam, its handle in the low word of lParam and the
// notification in the high word.
void DialogManager::command(Dialog& d, const Control& c, UINT notification) {
    send(d, WM_COMMAND, static_cast<WPARAM>(c.id),
         MakeLong(c.hwnd, static_cast<uint16_t>(notification)));
}

void DialogManager::handle(Dialog& d, const DialogInput& in) {
    switch (in.kind) {
        case DialogInput::Kind::Click:
        case DialogInput::Kind::ScrollArrow: {
            for (size_t i = 0; i < d.controls.size(); ++i) {
                Control& c = d.controls[i];
                // A disabled or hidden control is passed over and the search goes on, so with a
                // shared id the input reaches the first one that can be used. If there is none,
                // the input is dropped.
                if (c.id != in.id || !c.enabled || !c.visible()) continue;
                if (in.kind == DialogInput::Kind::Click)
                    click(d, static_cast<int>(i));
                else if (c.kind == ControlKind::ScrollBar)
                    scrollArrow(d, static_cast<int>(i), in.scrollCode);
                return;
            }
            return;
        }
        case DialogInput::Kind::Key:
            handleKey(d, in);
            return;
        case DialogInput::Kind::Char:
            handleChar(d, static_cast<char>(in.key), in.alt);
            return;
        case DialogInput::Kind::Close: {
            const Control* cancel = d.find(IDCANCEL);
            // The procedure is asked first, as if Cancel had been pressed, so that it can clean up
            // and choose its own result. The handle is 0 when the template has no Cancel button.
            send(d, WM_COMMAND, IDCANCEL, MakeLong(cancel ? cancel->hwnd : 0, BN_CLICKED));
            // A procedure that does not end on Cancel is closed all the same: the input is gone.
            if (!d.ended) {
                d.ended = true;
                d.result = 0;
            }
            return;
        }
    }
}

// Moves the focus and tells the edit fields involved; an index of -1 takes the focus away. Moving
// to the control that already has it does nothing and sends nothing.
void DialogManager::moveFocus(Dialog& d, int index) {
    if (index == d.focus) return;
    int old = d.focus;
    // The new focus is stored before EN_KILLFOCUS goes out, so a procedure that asks or moves the
    // focus in answer works from the current state.
    d.focus = index;
    if (old >= 0) {
        Control& was = d.controls[old];
        was.dropped = false;
        if (was.kind == ControlKind::Edit) command(d, was, EN_KILLFOCUS);
    }
    // The procedure may have moved the focus again during EN_KILLFOCUS. The inner move has then
    // done its own notifying, and going on here would announce a focus that the control no longer
    // has.
    if (index >= 0 && d.focus == index) {
        Control& now = d.controls[index];
        if (now.kind == ControlKind::Edit) {
            now.caret = now.text.size();
            command(d, now, EN_SETFOCUS);
        }
    }
}

// Looks for the next tab stop that can hold the focus, wrapping at the ends, and returns -1 if
// there is none. From -1 the search begins at the first control, or at the last when going
// backwards.
int DialogManager::nextTabStop(const Dialog& d, int from, bool backwards) const {
    int n = static_cast<int>(d.controls.size());
    if (n == 0) return -1;
    int i = from;
    // With n steps the starting control is itself tried last, so a dialog with a single tab stop
    // returns that one again. With four controls, going forwards from 3 tries 0, 1, 2 and then 3.
    for (int step = 0; step < n; ++step) {
        if (backwards)
            i = i <= 0 ? n - 1 : i - 1;
        else
            i = i < 0 || i >= n - 1 ? 0 : i + 1;
        const Control& c = d.controls[i];
        if (c.tabStop() && c.takesFocus()) return i;
    }
    return -1;
}

// The arrow keys move among the run of neighbouring controls of one kind (the port buttons,
// the push buttons), wrapping at its ends.
int DialogManager::neighbour(const Dialog& d, int from, bool backwards) const {
    // The run is bounded by the kind of control and not by the group style, and from must be a
    // valid index.
    ControlKind kind = d.controls[from].kind;
    int first = from, last = from;
    while (first > 0 && d.controls[first - 1].kind == kind) --first;
    while (last + 1 < static_cast<int>(d.controls.size()) && d.controls[last + 1].kind == kind)
        ++last;
    int span = last - first + 1;
    int i = from;
    // Disabled and hidden controls are stepped over. With a run from 2 to 4, going forwards from 4
    // tries 2, 3 and then 4 itself; if none can take the focus, from is returned.
    for (int step = 0; step < span; ++step) {
        i = backwards ? (i == first ? last : i - 1) : (i == last ? first : i + 1);
        if (d.controls[i].takesFocus()) return i;
    }
    return from;
}

void DialogManager::click(Dialog& d, int index) {
    Control& c = d.controls[index];
    switch (c.kind) {
        case ControlKind::PushButton:
            // The focus moves before the click is reported, so an edit field being left sends
            // EN_KILLFOCUS ahead of BN_CLICKED.
            moveFocus(d, index);
            command(d, c, BN_CLICKED);
            break;
        case ControlKind::RadioButton: {
            moveFocus(d, index);
            // Other radio buttons are not checked here; their procedure sets the marks itself, for
            // instance through checkRadioButton.
            if ((c.style & 0x0F) == BS_AUTORADIOBUTTON) {
                // An automatic radio button checks itself and clears the others of its group.
                int first = index, last = index;
                while (first > 0 && !d.controls[first].startsGroup()) --first;
                // A group starts at a control with the group style and ends just before the next
                // such control. If controls 2 and 5 start groups, a click on 3 covers 2 to 4.
                while (last + 1 < static_cast<int>(d.controls.size()) &&
                       !d.controls[last + 1].startsGroup())
                    ++last;
                for (int i = first; i <= last; ++i)
                    if (d.controls[i].kind == ControlKind::RadioButton)
                        d.controls[i].checked = i == index;
            }
            // Sent after the marks are set, so that a procedure asking which button is checked
            // gets the new answer.
            command(d, c, BN_CLICKED);
            break;
        }
        case ControlKind::Edit:
            moveFocus(d, index);
            break;
        case ControlKind::ComboBox:
            moveFocus(d, index);
            // A second click closes the list again. Only opening it is reported.
            c.dropped = !c.dropped;
            if (c.dropped) command(d, c, CBN_DROPDOWN);
            break;
        default:
            break;
    }
}

// WM_VSCROLL has the bar's handle in the high word of lParam, the other way round from WM_COMMAND.
// Each step is followed by SB_ENDSCROLL, as if the arrow had been pressed and let go.
void DialogManager::scrollArrow(Dialog& d, int index, UINT code) {
    const Control& c = d.controls[index];
    send(d, WM_VSCROLL, static_cast<WPARAM>(code), MakeLong(0, c.hwnd));
    send(d, WM_VSCROLL, SB_ENDSCROLL, MakeLong(0, c.hwnd));
}

void DialogManager::selectItem(Dialog& d, Control& c, int16_t index) {
    // Callers pass the neighbouring index without testing it: at either end of the list, or when
    // it is empty, the move stops here. Choosing the current entry again sends no notification.
    if (index < 0 || index >= static_cast<int16_t>(c.items.size()) || index == c.selection) return;
    c.selection = index;
    c.text = c.items[index];
    command(d, c, CBN_SELCHANGE);
}

void DialogManager::handleKey(Dialog& d, const DialogInput& in) {
    Control* f = d.focus >= 0 ? &d.controls[d.focus] : nullptr;
    // An open list comes first so that Enter and Escape close it instead of pressing a button or
    // cancelling the dialog. Keys it does not take, such as Tab, go on as usual.
    if (f && f->kind == ControlKind::ComboBox && f->dropped && droppedListKey(d, *f, in)) return;
    if (dialogKey(d, f, in) || !f) return;
    switch (f->kind) {
        case ControlKind::Edit:
            editKey(d, *f, in);
            return;
        case ControlKind::ComboBox:
            comboKey(d, *f, in);
            return;
        case ControlKind::RadioButton:
        case ControlKind::PushButton:
            buttonArrowKey(d, in);
            return;
        default:
            return;
    }
}

// The open list of a combo box takes the arrows and the keys that close it.
bool DialogManager::droppedListKey(Dialog& d, Control& c, const DialogInput& in) {
    switch (in.key) {
        case VK_UP:
            // The key counts as taken even when the selection cannot move, so an arrow at the end
            // of the list has no other effect.
            selectItem(d, c, static_cast<int16_t>(c.selection - 1));
            return true;
        case VK_DOWN:
            selectItem(d, c, static_cast<int16_t>(c.selection + 1));
            return true;
        case VK_RETURN:
        case VK_ESCAPE:
        case VK_F4:
            c.dropped = false;
            return true;
        default:
            return false;
    }
}

// The keys that the dialog itself handles whatever has the focus (the space bar as the focused
// control takes it).
bool DialogManager::dialogKey(Dialog& d, Control* f, const DialogInput& in) {
    switch (in.key) {
        case VK_TAB: {
            int next = nextTabStop(d, d.focus, in.shift);
            if (next >= 0) moveFocus(d, next);
            return true;
        }
        case VK_RETURN: {
            // A focused push button is pressed in preference to the default button.
            if (f && f->kind == ControlKind::PushButton) {
                click(d, d.focus);
                return true;
            }
            for (const Control& c : d.controls) {
                if (c.defaultButton && c.enabled) {
                    // The default button is reported as clicked without getting the focus, so an
                    // edit field keeps it and sends no EN_KILLFOCUS.
                    command(d, c, BN_CLICKED);
                    return true;
                }
            }
            // With no enabled default button the procedure still gets IDOK, with no control handle
            // to go with it.
            send(d, WM_COMMAND, IDOK, 0);
            return true;
        }
        case VK_ESCAPE: {
            const Control* cancel = d.find(IDCANCEL);
            // Unlike Close, Escape leaves it to the procedure whether the dialog ends.
            send(d, WM_COMMAND, IDCANCEL, MakeLong(cancel ? cancel->hwnd : 0, BN_CLICKED));
            return true;
        }
        case VK_SPACE:
            if (f && (f->kind == ControlKind::PushButton || f->kind == ControlKind::RadioButton))
                click(d, d.focus);
            else if (f && f->kind == ControlKind::Edit)
                handleChar(d, ' ', false);
            // The space bar is used up whatever has the focus, so it gets no further to a combo
            // box or an empty focus.
            return true;
        default:
            return false;
    }
}

// The caret, deleting, and the arrows of a scroll bar beside the field.
void DialogManager::editKey(Dialog& d, Control& e, const DialogInput& in) {
    switch (in.key) {
        case VK_LEFT:
            if (e.caret) --e.caret;
            return;
        case VK_RIGHT:
            if (e.caret < e.text.size()) ++e.caret;
            return;
        case VK_HOME:
            e.caret = 0;
            return;
        case VK_END:
            e.caret = e.text.size();
            return;
        case VK_BACK:
            if (e.caret) {
                // The caret steps back first and then names the character to remove: "abc" with
                // the caret at 2 becomes "ac" with the caret at 1.
                e.text.erase(--e.caret, 1);
                command(d, e, EN_CHANGE);
            }
            return;
        case VK_DELETE:
            if (e.caret < e.text.size()) {
                e.text.erase(e.caret, 1);
                command(d, e, EN_CHANGE);
            }
            return;
        case VK_UP:
        case VK_DOWN:
        case VK_PRIOR:
        case VK_NEXT: {
            // A field with a vertical scroll bar beside it steps with the bar's arrows.
            int bar = d.focus + 1;
            // Beside means next in template order; the positions on the screen are not compared.
            if (bar < static_cast<int>(d.controls.size()) &&
                d.controls[bar].kind == ControlKind::ScrollBar && d.controls[bar].enabled) {
                UINT code = in.key == VK_UP      ? SB_LINEUP
                            : in.key == VK_DOWN  ? SB_LINEDOWN
                            : in.key == VK_PRIOR ? SB_PAGEUP
                                                 : SB_PAGEDOWN;
                scrollArrow(d, bar, code);
            }
            return;
        }
        default:
            return;
    }
}

// A closed combo box: F4 or Alt+Down opens the list, the arrows, Home and End select.
void DialogManager::comboKey(Dialog& d, Control& c, const DialogInput& in) {
    // Left, Right, Home and End come here while the list is open too, and they change the
    // selection without closing it.
    bool back = in.key == VK_UP || in.key == VK_LEFT;
    bool forward = in.key == VK_DOWN || in.key == VK_RIGHT;
    if (in.key == VK_F4 || (in.alt && in.key == VK_DOWN)) {
        c.dropped = true;
        command(d, c, CBN_DROPDOWN);
    } else if (back) {
        selectItem(d, c, static_cast<int16_t>(c.selection - 1));
    } else if (forward) {
        selectItem(d, c, static_cast<int16_t>(c.selection < 0 ? 0 : c.selection + 1));
    } else if (in.key == VK_HOME) {
        selectItem(d, c, 0);
    } else if (in.key == VK_END) {
        // For an empty list the size less one becomes -1 after the cast, which selectItem refuses.
        selectItem(d, c, static_cast<int16_t>(c.items.size() - 1));
    }
}

// The arrows on a button move to its neighbour in the group; a radio button there is clicked.
void DialogManager::buttonArrowKey(Dialog& d, const DialogInput& in) {
    bool back = in.key == VK_UP || in.key == VK_LEFT;
    bool forward = in.key == VK_DOWN || in.key == VK_RIGHT;
    if (!back && !forward) return;
    // The caller makes sure that a button has the focus, so the index is valid. Getting the same
    // index back means that there is nowhere to go.
    int to = neighbour(d, d.focus, back);
    if (to == d.focus) return;
    if (d.controls[to].kind == ControlKind::RadioButton)
        click(d, to);
    else
        moveFocus(d, to);
}

// Where a character goes depends on the focus: an edit field inserts it, a combo box searches with
// it, and anything else takes it as a mnemonic. With Alt it is a mnemonic whatever has the focus.
void DialogManager::handleChar(Dialog& d, char c, bool alt) {
    Control* f = d.focus >= 0 ? &d.controls[d.focus] : nullptr;
    if (!alt && f && f->kind == ControlKind::Edit) {
        // Control characters are dropped. The cast to unsigned keeps bytes from 0x80 up from
        // looking negative and being dropped with them.
        if (static_cast<unsigned char>(c) < 0x20) return;
        // The character goes in at the old caret, which then moves past it: 'b' typed into "ac" at
        // 1 gives "abc" with the caret at 2.
        f->text.insert(f->caret++, 1, c);
        command(d, *f, EN_CHANGE);
        return;
    }
    if (!alt && f && f->kind == ControlKind::ComboBox) {
        // A list without typing selects the next entry that begins with the letter.
        int n = static_cast<int>(f->items.size());
        for (int step = 1; step <= n; ++step) {
            // The search begins after the selection, so repeating a letter walks through its
            // entries. Adding n keeps the sum from going negative when nothing is selected: with
            // three entries and a selection of -1 the first one tried is 0.
            int i = (f->selection + step + n) % n;
            if (!f->items[i].empty() && std::tolower(static_cast<unsigned char>(f->items[i][0])) ==
                                            std::tolower(static_cast<unsigned char>(c))) {
                selectItem(d, *f, static_cast<int16_t>(i));
                return;
            }
        }
        return;
    }
    if (std::isalnum(static_cast<unsigned char>(c))) mnemonic(d, c);
}

// Searches from the control after the focus and wraps, so controls that share a letter are reached
// in turn. Returns whether the letter led to a control.
bool DialogManager::mnemonic(Dialog& d, char letter) {
    char want = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    int n = static_cast<int>(d.controls.size());
    for (int step = 1; step <= n; ++step) {
        int i = (d.focus + step + n) % n;
        const Control& c = d.controls[i];
        if (!c.visible() || !c.enabled || c.mnemonic() != want) continue;
        if (c.kind == ControlKind::Static || c.kind == ControlKind::GroupBox) {
            // A label's letter goes to the control that follows it.
            for (int j = i + 1; j < n; ++j) {
                // This search does not wrap: a label with no control after it that can take the
                // focus ends the whole search, even if a later control has the same letter.
                if (d.controls[j].takesFocus()) {
                    moveFocus(d, j);
                    return true;
                }
            }
            return false;
        }
        click(d, i);
        return true;
    }
    return false;
}

// --- What the USER functions reach ---

void DialogManager::endDialog(HWND dialog, int16_t result) {
    int index = 0;
    Dialog* d = dialogOf(dialog, &index);
    if (!d || index != -1) return;
    // The dialog is not destroyed here, since its procedure is usually still running; the modal
    // loop closes it after control returns there.
    d->ended = true;
    d->result = result;
}

HWND DialogManager::getDlgItem(HWND dialog, int16_t id) {
    int index = 0;
    Dialog* d = dialogOf(dialog, &index);
    if (!d || index != -1) return 0;
    Control* c = d->find(id);
    return c ? c->hwnd : 0;
}

// Returns the control that had the focus before, or 0, even when the focus does not move. A
// dialog's own handle or a disabled control leaves it where it is.
HWND DialogManager::setFocus(HWND window) {
    int index = 0;
    Dialog* d = dialogOf(window, &index);
    if (!d) return 0;
    HWND previous = d->focus >= 0 ? d->controls[d->focus].hwnd : 0;
    if (index >= 0 && d->controls[index].enabled) moveFocus(*d, index);
    return previous;
}

// Returns whether the control was disabled before the call, not whether the call succeeded; an
// unknown handle or a dialog's own gives false.
bool DialogManager::enableWindow(HWND window, bool enable) {
    int index = 0;
    Dialog* d = dialogOf(window, &index);
    if (!d || index < 0) return false;
    Control& c = d->controls[index];
    bool wasDisabled = !c.enabled;
    c.enabled = enable;
    // The control is already marked disabled, so the search for a new tab stop passes over it. If
    // there is no other, the focus becomes -1.
    if (!enable && d->focus == index) {
        int next = nextTabStop(*d, index, false);
        moveFocus(*d, next == index ? -1 : next);
    }
    return wasDisabled;
}

void DialogManager::checkRadioButton(HWND dialog, int16_t first, int16_t last, int16_t check) {
    int index = 0;
    Dialog* d = dialogOf(dialog, &index);
    if (!d || index != -1) return;
    // Works on the range of ids without looking at kinds or groups, and sends no notification. A
    // check outside the range clears every mark in it.
    for (Control& c : d->controls)
        if (c.id >= first && c.id <= last) c.checked = c.id == check;
}

UINT DialogManager::isDlgButtonChecked(HWND dialog, int16_t id) {
    int index = 0;
    Dialog* d = dialogOf(dialog, &index);
    if (!d || index != -1) return 0;
    const Control* c = d->find(id);
    return c && c->checked ? 1 : 0;
}

void DialogManager::setText(HWND dialog, int16_t id, const std::string& text) {
    int index = 0;
    Dialog* d = dialogOf(dialog, &index);
    if (!d || index != -1) return;
    Control* c = d->find(id);
    // The text of a combo box follows its selection, so it is not set from here.
    if (!c || c->kind == ControlKind::ComboBox) return;
    c->text = text;
    // The old caret could lie beyond a shorter text. No EN_CHANGE is sent, so a procedure can set
    // text while handling one without calling itself again.
    c->caret = c->text.size();
}

// No value means that the dialog or control was not found, which differs from an empty text. For a
// combo box this is the selected entry.
std::optional<std::string> DialogManager::text(HWND dialog, int16_t id) {
    int index = 0;
    Dialog* d = dialogOf(dialog, &index);
    if (!d || index != -1) return std::nullopt;
    const Control* c = d->find(id);
    if (!c) return std::nullopt;
    return c->text;
}

// Answers combo box messages; other controls get 0. Strings travel through in and out, and the
// LPARAM is not used.
LRESULT DialogManager::sendItemMessage(HWND dialog, int16_t id, UINT message, WPARAM wParam, LPARAM,
                                       const char* in, char* out) {
    int index = 0;
    Dialog* d = dialogOf(dialog, &index);
    if (!d || index != -1) return 0;
    Control* c = d->find(id);
    if (!c || c->kind != ControlKind::ComboBox) return 0;
    int16_t item = static_cast<int16_t>(wParam);
    int16_t count = static_cast<int16_t>(c->items.size());
    switch (message) {
        case CB_ADDSTRING:
            c->items.push_back(in ? in : "");
            // The count was read before the entry was added, so it is also the new entry's index.
            return count;
        case CB_GETCOUNT:
            return count;
        case CB_GETCURSEL:
            return c->selection;
        case CB_SETCURSEL:
            if (item < 0 || item >= count) {
                // An index outside the list, -1 included, clears the selection. Neither this nor a
                // valid choice sends CBN_SELCHANGE, unlike a selection made by the user.
                c->selection = -1;
                c->text.clear();
                return CB_ERR;
            }
            c->selection = item;
            c->text = c->items[item];
            return item;
        case CB_GETLBTEXT:
            if (item < 0 || item >= count || !out) return CB_ERR;
            // Copies the ending zero as well, so out needs room for one byte more than
            // CB_GETLBTEXTLEN reports.
            std::memcpy(out, c->items[item].c_str(), c->items[item].size() + 1);
            return static_cast<LRESULT>(c->items[item].size());
        case CB_GETLBTEXTLEN:
            if (item < 0 || item >= count) return CB_ERR;
            return static_cast<LRESULT>(c->items[item].size());
        case CB_RESETCONTENT:
            c->items.clear();
            c->selection = -1;
            c->text.clear();
            return 0;
        case CB_FINDSTRING: {
            // From the entry after wParam (the start for -1), wrapping: the first entry that
            // begins with the text, without regard to case.
            std::string prefix = in ? in : "";
            // With three entries and wParam 1 the order is 2, 0, 1, so the starting entry is tried
            // last. An empty prefix matches the first entry tried, and an empty list gives CB_ERR.
            for (int16_t step = 1; step <= count; ++step) {
                int16_t i = static_cast<int16_t>(item < 0 || item >= count ? step - 1
                                                                           : (item + step) % count);
                const std::string& e = c->items[i];
                if (e.size() >= prefix.size() &&
                    strncasecmp(e.c_str(), prefix.c_str(), prefix.size()) == 0)
                    return i;
            }
            return CB_ERR;
        }
        default:
            return 0;
    }
}

}  // namespace oxal::win16
