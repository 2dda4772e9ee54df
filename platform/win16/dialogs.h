// USER's dialog manager: modal dialog boxes built from a module's templates, their controls, the
// keyboard interface (focus and tab order, groups, mnemonics, default and cancel buttons) and
// clicks. The modal loop reads its input from a source: a script in tests, the terminal in the
// command.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resources.h"
#include "win16user.h"

namespace oxal::win16 {

enum class ControlKind { Static, GroupBox, RadioButton, PushButton, Edit, ScrollBar, ComboBox };

struct Control {
    HWND hwnd = 0;
    int16_t id = -1;
    ControlKind kind = ControlKind::Static;
    DWORD style = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    std::string text;
    bool enabled = true;
    bool checked = false;
    bool defaultButton = false;
    size_t caret = 0;                // edit field
    std::vector<std::string> items;  // combo box
    int16_t selection = -1;
    bool dropped = false;

    bool tabStop() const { return style & WS_TABSTOP; }
    bool startsGroup() const { return style & WS_GROUP; }
    bool visible() const { return style & WS_VISIBLE; }
    // Static texts and group boxes never hold the focus.
    bool takesFocus() const {
        return enabled && visible() && kind != ControlKind::Static &&
               kind != ControlKind::GroupBox && kind != ControlKind::ScrollBar;
    }
    // The letter after "&" in the text, in lower case, or 0.
    char mnemonic() const;
    // The text as shown: "&&" is "&", a single "&" is dropped.
    std::string label() const;
};

struct Dialog {
    HWND hwnd = 0;
    HWND owner = 0;
    const DialogTemplate* source = nullptr;
    std::string caption;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    DWORD style = 0;
    DLGPROC proc = nullptr;
    std::vector<Control> controls;
    int focus = -1;  // index into controls
    bool ended = false;
    int16_t result = 0;

    Control* find(int16_t id);
    const Control* find(int16_t id) const;
    const Control* focused() const { return focus >= 0 ? &controls[focus] : nullptr; }
};

// Virtual keys the dialog manager understands.
constexpr uint16_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B,
                   VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24,
                   VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_DELETE = 0x2E,
                   VK_F4 = 0x73;

struct DialogInput {
    enum class Kind { Key, Char, Click, ScrollArrow, Close };
    Kind kind = Kind::Close;
    uint16_t key = 0;  // Key: a virtual key; Char: the character
    bool shift = false;
    bool alt = false;
    int16_t id = 0;           // Click and ScrollArrow: the control
    uint16_t scrollCode = 0;  // ScrollArrow: SB_LINEUP or SB_LINEDOWN

    static DialogInput Key(uint16_t vk, bool shift = false) {
        return {Kind::Key, vk, shift, false, 0, 0};
    }
    static DialogInput Alt(char letter) {
        return {Kind::Char, static_cast<uint16_t>(static_cast<unsigned char>(letter)),
                false,      true,
                0,          0};
    }
    static DialogInput Char(char c) {
        return {Kind::Char, static_cast<uint16_t>(static_cast<unsigned char>(c)), false, false, 0,
                0};
    }
    static DialogInput Click(int16_t id) { return {Kind::Click, 0, false, false, id, 0}; }
    static DialogInput Scroll(int16_t id, uint16_t code) {
        return {Kind::ScrollArrow, 0, false, false, id, code};
    }
    // The window is closed from outside (the input has ended): the dialog is cancelled.
    static DialogInput Close() { return {}; }
};

// The open dialogs, the owner first, the one that takes input last.
using DialogStack = std::vector<const Dialog*>;

class DialogInputSource {
public:
    virtual ~DialogInputSource() = default;
    // The next input for the top dialog; nothing when input has ended.
    virtual std::optional<DialogInput> next(const DialogStack& stack) = 0;
    // Told when something the user should see happened outside the dialogs (help shown).
    virtual void showText(const std::string& /*title*/, const std::string& /*text*/) {}
};

// A script of inputs and checks, consumed in order by every modal loop that runs.
class ScriptedInput : public DialogInputSource {
public:
    using Check = std::function<void(const DialogStack&)>;
    ScriptedInput& key(uint16_t vk, bool shift = false);
    ScriptedInput& alt(char letter);
    ScriptedInput& type(const std::string& text);
    ScriptedInput& click(int16_t id);
    ScriptedInput& scroll(int16_t id, uint16_t code);
    ScriptedInput& close();
    // Runs when the script reaches it, with the dialogs open at that moment.
    ScriptedInput& check(Check fn);

    std::optional<DialogInput> next(const DialogStack& stack) override;
    // True when a modal loop asked for more input than the script held.
    bool ranOut() const { return ranOut_; }
    bool finished() const { return steps_.empty(); }

private:
    // One step of the script: a check when `check` holds one, otherwise `input`.
    struct Step {
        DialogInput input;
        Check check;
    };
    std::deque<Step> steps_;
    bool ranOut_ = false;
};

class DialogManager {
public:
    void setInput(DialogInputSource* source) { input_ = source; }
    DialogInputSource* input() const { return input_; }

    int16_t dialogBox(const ModuleResources* resources, const char* name, HWND owner, DLGPROC proc);
    void endDialog(HWND dialog, int16_t result);
    HWND getDlgItem(HWND dialog, int16_t id);
    HWND setFocus(HWND window);
    bool enableWindow(HWND window, bool enable);
    void checkRadioButton(HWND dialog, int16_t first, int16_t last, int16_t check);
    UINT isDlgButtonChecked(HWND dialog, int16_t id);
    void setText(HWND dialog, int16_t id, const std::string& text);
    std::optional<std::string> text(HWND dialog, int16_t id);
    LRESULT sendItemMessage(HWND dialog, int16_t id, UINT message, WPARAM wParam, LPARAM lParam,
                            const char* in, char* out);

    // The open dialogs, owner first.
    DialogStack stack() const;
    // The names of the templates of every dialog that was opened, in order.
    const std::vector<std::string>& opened() const { return opened_; }

private:
    Dialog* dialogOf(HWND window, int* index = nullptr);
    LRESULT send(Dialog& d, UINT message, WPARAM wParam, LPARAM lParam);
    void command(Dialog& d, const Control& c, UINT notification);
    void handle(Dialog& d, const DialogInput& in);
    void handleKey(Dialog& d, const DialogInput& in);
    bool droppedListKey(Dialog& d, Control& c, const DialogInput& in);
    bool dialogKey(Dialog& d, Control* focus, const DialogInput& in);
    void editKey(Dialog& d, Control& e, const DialogInput& in);
    void comboKey(Dialog& d, Control& c, const DialogInput& in);
    void buttonArrowKey(Dialog& d, const DialogInput& in);
    void handleChar(Dialog& d, char c, bool alt);
    bool mnemonic(Dialog& d, char letter);
    void click(Dialog& d, int index);
    void moveFocus(Dialog& d, int index);
    int nextTabStop(const Dialog& d, int from, bool backwards) const;
    int neighbour(const Dialog& d, int from, bool backwards) const;
    void scrollArrow(Dialog& d, int index, UINT code);
    void selectItem(Dialog& d, Control& c, int16_t index);

    DialogInputSource* input_ = nullptr;
    std::vector<std::unique_ptr<Dialog>> dialogs_;
    std::vector<std::string> opened_;
    uint16_t nextHwnd_ = 0x4000;
};

}  // namespace oxal::win16
