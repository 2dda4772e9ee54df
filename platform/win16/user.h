// What USER shows the user outside the drivers' own dialogs, made observable: message boxes
// (answered by a test or the command), help requests, and the dialog manager.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win16/dialogs.h"

namespace oxal::win16 {

struct MessageBoxCall {
    HWND owner;
    std::string text;
    std::string caption;
    UINT style;
};

struct HelpCall {
    HWND window;
    std::string file;
    UINT command;
    DWORD data;
};

class User {
public:
    DialogManager& dialogs() { return dialogs_; }

    // Every message box shown, in order. The answer is IDOK unless a handler answers.
    std::vector<MessageBoxCall> messageBoxes;
    std::function<int16_t(const MessageBoxCall&)> answerMessageBox;

    // Every WinHelp call, in order; the help text is shown through the dialogs' input source.
    std::vector<HelpCall> helpCalls;

private:
    DialogManager dialogs_;
};

// The text of a help file that the help engine can show: OXALMID.HLP ships with the driver.
// Answers an empty text for a file the engine does not know.
std::string HelpFileText(const std::string& file);

class DosFileSystem;
// WinHelp: records the call and shows the help file's text through the dialogs' input source, a
// file on `disk` first, else one the engine knows.
BOOL ShowHelp(User& user, DosFileSystem& disk, HWND window, const char* helpFile, UINT command,
              DWORD data);

// The resources of the loaded module with this instance handle, or null.
const ModuleResources* ModuleResourcesOf(HINSTANCE instance);

}  // namespace oxal::win16
