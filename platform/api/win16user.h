// The USER services of the setup dialogs and the removal error box: dialog boxes and their
// controls, strings from the module's resources, message boxes, formatting and the help engine.
// Strings are addresses the code can use, as for the profile functions.
#pragma once
#include "win16.h"

// --- Messages ---
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_USER = 0x0400;

// WM_COMMAND: wParam the control's id, lParam the control's window in the low word and the
// notification code in the high word.
constexpr UINT BN_CLICKED = 0;
constexpr UINT EN_SETFOCUS = 0x0100;
constexpr UINT EN_KILLFOCUS = 0x0200;
constexpr UINT EN_CHANGE = 0x0300;
constexpr UINT CBN_SELCHANGE = 1;
constexpr UINT CBN_DROPDOWN = 7;

// WM_VSCROLL: wParam the scroll code, lParam the position in the low word and the scroll bar's
// window in the high word.
constexpr UINT SB_LINEUP = 0;
constexpr UINT SB_LINEDOWN = 1;
constexpr UINT SB_PAGEUP = 2;
constexpr UINT SB_PAGEDOWN = 3;
constexpr UINT SB_THUMBPOSITION = 4;
constexpr UINT SB_THUMBTRACK = 5;
constexpr UINT SB_TOP = 6;
constexpr UINT SB_BOTTOM = 7;
constexpr UINT SB_ENDSCROLL = 8;

// Combo box messages
constexpr UINT CB_ADDSTRING = WM_USER + 3;
constexpr UINT CB_GETCOUNT = WM_USER + 6;
constexpr UINT CB_GETCURSEL = WM_USER + 7;
constexpr UINT CB_GETLBTEXT = WM_USER + 8;
constexpr UINT CB_GETLBTEXTLEN = WM_USER + 9;
constexpr UINT CB_RESETCONTENT = WM_USER + 11;
constexpr UINT CB_FINDSTRING = WM_USER + 12;
constexpr UINT CB_SETCURSEL = WM_USER + 14;
constexpr LRESULT CB_ERR = -1;

// Dialog results and the ids of the standard buttons
constexpr int16_t IDOK = 1;
constexpr int16_t IDCANCEL = 2;

// --- Window and control styles ---
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_GROUP = 0x00020000;
constexpr DWORD WS_TABSTOP = 0x00010000;
constexpr DWORD DS_MODALFRAME = 0x0080;
constexpr DWORD DS_SETFONT = 0x0040;
constexpr DWORD SS_LEFT = 0x0000;
constexpr DWORD BS_PUSHBUTTON = 0x0000;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
constexpr DWORD BS_GROUPBOX = 0x0007;
constexpr DWORD BS_AUTORADIOBUTTON = 0x0009;
constexpr DWORD ES_LEFT = 0x0000;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD SBS_VERT = 0x0001;
constexpr DWORD CBS_DROPDOWNLIST = 0x0003;

// --- Dialog boxes ---
using DLGPROC = BOOL (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Runs the named dialog of the module modally; answers what EndDialog was given, or -1 when the
// dialog cannot be created.
int16_t DialogBox(HINSTANCE instance, const char* templateName, HWND owner, DLGPROC dialogProc);
void EndDialog(HWND dialog, int16_t result);
HWND GetDlgItem(HWND dialog, int16_t id);
HWND SetFocus(HWND window);                   // answers the window that had the focus
BOOL EnableWindow(HWND window, BOOL enable);  // answers nonzero when it was disabled before
void CheckRadioButton(HWND dialog, int16_t firstId, int16_t lastId, int16_t checkId);
UINT IsDlgButtonChecked(HWND dialog, int16_t id);
void SetDlgItemText(HWND dialog, int16_t id, const char* text);
int16_t GetDlgItemText(HWND dialog, int16_t id, char* buffer, int16_t size);
UINT GetDlgItemInt(HWND dialog, int16_t id, BOOL* translated, BOOL isSigned);
void SetDlgItemInt(HWND dialog, int16_t id, UINT value, BOOL isSigned);
LRESULT SendDlgItemMessage(HWND dialog, int16_t id, UINT message, WPARAM wParam, LPARAM lParam);
// For the messages whose lParam is a string (CB_ADDSTRING, CB_FINDSTRING) or a buffer to fill
// (CB_GETLBTEXT).
LRESULT SendDlgItemMessage(HWND dialog, int16_t id, UINT message, WPARAM wParam, const char* text);
LRESULT SendDlgItemMessage(HWND dialog, int16_t id, UINT message, WPARAM wParam, char* buffer);

// --- Strings and message boxes ---
int16_t LoadString(HINSTANCE instance, UINT id, char* buffer, int16_t size);
int16_t lstrcmp(const char* a, const char* b);
int16_t lstrcmpi(const char* a, const char* b);  // letters compared without regard to case
// %d %i %u %x %X %c %s, with l for 32-bit integers, flags "-", "0", a width and a precision;
// 32-bit arguments are DWORD or LONG, 16-bit ones int. At most 1024 bytes are written.
int16_t wsprintf(char* buffer, const char* format, ...);

constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ICONHAND = 0x0010;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONASTERISK = 0x0040;
constexpr UINT MB_APPLMODAL = 0x0000;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
int16_t MessageBox(HWND owner, const char* text, const char* caption, UINT style);

// --- The help engine ---
constexpr UINT HELP_CONTEXT = 0x0001;
constexpr UINT HELP_QUIT = 0x0002;
constexpr UINT HELP_INDEX = 0x0003;
BOOL WinHelp(HWND window, const char* helpFile, UINT command, DWORD data);
