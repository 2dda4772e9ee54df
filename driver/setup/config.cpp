// The port dialog CONFIG and the serial settings dialog ADVANCED. Both read SYSTEM.INI when they
// open and write it when OK is pressed; neither keeps anything between messages.
#include <cstring>

#include "oxalmid.h"
#include "setup/setup.h"

namespace {

// A rate is clock / (16 * divisor), so divisor 1 gives 1843200 / 16 = 115200, the highest.
// settings.cpp takes its clock from UART_CLOCK_HZ; the two must agree, or the arrows would offer
// rates that NormaliseBaudRate then changes.
constexpr uint32_t kUartClock = 1843200;
constexpr uint32_t kDefaultRate = 38400;

// The rate in the field as an unsigned 32-bit number: the digits it begins with, 0 for none.
uint32_t ReadRateField(HWND dialog) {
    char text[64];
    GetDlgItemText(dialog, kIdBaudRate, text, sizeof text);
    uint32_t rate = 0;
    // The terminating zero is not a digit either, so it ends the loop: "9600 baud" gives 9600, and
    // an empty field gives 0, which both users of the result turn into the default rate.
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
        rate = rate * 10u + static_cast<uint32_t>(*p - '0');
    return rate;
}

// Sixteen bytes hold the ten digits of the largest 32-bit number and the zero. wsprintf cannot
// check its arguments, so the cast has to match %lu.
void ShowRate(HWND dialog, uint32_t rate) {
    char text[16];
    wsprintf(text, "%lu", static_cast<DWORD>(rate));
    SetDlgItemText(dialog, kIdBaudRate, text);
}

// The divisor the UART is given for a rate. A rate above 115200 (quotient 0) is taken as
// 115200, divisor 1, as NormaliseBaudRate takes it, so the arrows never divide by zero.
uint16_t RateDivisor(uint32_t rate) {
    if (rate == 0) rate = kDefaultRate;
    // The product can wrap to 0, as it does for 268435456 * 16, and dividing by it would fault;
    // such a rate gets the default's divisor, 3. An ordinary rate such as 9600 gives 1843200 /
    // 153600 = 12.
    uint32_t product = rate * 16u;
    uint16_t divisor =
        static_cast<uint16_t>(product ? kUartClock / product : kUartClock / (kDefaultRate * 16u));
    return divisor ? divisor : 1;
}

// The divisor must not be 0; RateDivisor and the limits in the scroll handler see to that.
// Fractions are dropped: divisor 7 gives 263314 / 16 = 16457.
uint32_t DivisorRate(uint16_t divisor) {
    return (kUartClock / divisor) / 16u;
}

// The search starts at the top, ignores letter case and takes the first entry that begins with the
// text. Without a match the index is CB_ERR, -1, which clears the selection; SaveSelection then
// leaves the key alone, so an unlisted DataBits=9 survives OK.
void SelectByPrefix(HWND dialog, int16_t id, const char* text) {
    LRESULT index = SendDlgItemMessage(dialog, id, CB_FINDSTRING, static_cast<WPARAM>(-1), text);
    SendDlgItemMessage(dialog, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// A combo box without a selection offers no text: its key keeps the value it has.
void SaveSelection(HWND dialog, int16_t id, const char* key) {
    LRESULT index = SendDlgItemMessage(dialog, id, CB_GETCURSEL, 0, 0);
    if (index == CB_ERR) return;
    char text[64];
    // CB_GETLBTEXT is not told the buffer's size, so the buffer must be longer than any entry
    // AdvancedInit adds.
    if (SendDlgItemMessage(dialog, id, CB_GETLBTEXT, static_cast<WPARAM>(index), text) == CB_ERR)
        return;
    WritePrivateProfileString(kProfileSection, key, text, kSystemIni);
}

void AdvancedInit(HWND dialog) {
    static const char* const dataBits[] = {"5", "6", "7", "8"};
    // "1" has to come before "1.5", or the prefix search for "1" would select 1.5 stop bits.
    static const char* const stopBits[] = {"1", "1.5", "2"};
    // SaveSelection writes these words as they stand, and ReadLineFormat compares them with letter
    // case, so they must stay in capitals.
    static const char* const parity[] = {"NONE", "ODD", "EVEN"};
    // The lists are filled first because SelectByPrefix can find only entries already added.
    for (const char* entry : dataBits)
        SendDlgItemMessage(dialog, kIdDataBits, CB_ADDSTRING, 0, entry);
    for (const char* entry : stopBits)
        SendDlgItemMessage(dialog, kIdStopBits, CB_ADDSTRING, 0, entry);
    for (const char* entry : parity) SendDlgItemMessage(dialog, kIdParity, CB_ADDSTRING, 0, entry);

    char text[64];
    GetPrivateProfileString(kProfileSection, "BaudRate", "38400", text, sizeof text, kSystemIni);
    SetDlgItemText(dialog, kIdBaudRate, text);
    // Reading a number and printing it again drops trailing text, so a value of "8 bits" still
    // selects "8".
    int16_t bits =
        static_cast<int16_t>(GetPrivateProfileInt(kProfileSection, "DataBits", 8, kSystemIni));
    wsprintf(text, "%d", bits);
    SelectByPrefix(dialog, kIdDataBits, text);
    GetPrivateProfileString(kProfileSection, "StopBits", "1", text, sizeof text, kSystemIni);
    SelectByPrefix(dialog, kIdStopBits, text);
    GetPrivateProfileString(kProfileSection, "Parity", "NONE", text, sizeof text, kSystemIni);
    SelectByPrefix(dialog, kIdParity, text);
    SetFocus(GetDlgItem(dialog, kIdBaudRate));
}

void ConfigInit(HWND dialog) {
    int16_t port =
        static_cast<int16_t>(GetPrivateProfileInt(kProfileSection, "SerialPort", -1, kSystemIni));
    // GETMAXCOM answers with the highest port id, counted from 0, so one more is the number of
    // ports.
    uint16_t ports = static_cast<uint16_t>(EscapeCommFunction(0, GETMAXCOM) + 1);
    // The button is checked before the loop below, which asks IsDlgButtonChecked to decide what it
    // may disable.
    if (port >= 1 && port <= 8)
        CheckRadioButton(dialog, kIdFirstPort, kIdLastPort,
                         static_cast<int16_t>(kIdPortGroup + port));
    for (uint16_t n = 1; n <= 8; ++n) {
        int16_t id = static_cast<int16_t>(kIdPortGroup + n);
        bool missing = n > ports;
        if (!missing) {
            uint16_t base =
                static_cast<uint16_t>(EscapeCommFunction(static_cast<int16_t>(n - 1), GETBASEIRQ));
            // A failed query comes back negative, with the top bit set; a base address such as
            // 0x3F8 has it clear.
            missing = (base & 0x8000) != 0;
        }
        // The configured port can always be confirmed, present or not.
        if (missing && !IsDlgButtonChecked(dialog, id)) EnableWindow(GetDlgItem(dialog, id), 0);
    }
    SetFocus(GetDlgItem(dialog, kIdFirstPort));
}

void ConfigOk(HWND dialog) {
    // With no button checked, -1 is written, which ConfigInit reads as no port because it lies
    // outside 1 to 8.
    int16_t port = -1;
    for (int16_t n = 1; n <= 8; ++n) {
        if (IsDlgButtonChecked(dialog, static_cast<int16_t>(kIdPortGroup + n))) {
            port = n;
            break;
        }
    }
    char text[8];
    wsprintf(text, "%d", port);
    WritePrivateProfileString(kProfileSection, "SerialPort", text, kSystemIni);
    // Without a port before and without one now nothing needs a restart.
    EndDialog(dialog,
              port == -1 && driverState.portBase == kNoPort ? DRVCNF_CANCEL : DRVCNF_RESTART);
}

}  // namespace

// The result is whatever ConfigDlgProc or ConfigOk gave EndDialog, which tells the caller whether
// a restart is needed.
LRESULT RunConfigDialog(HWND owner) {
    return DialogBox(driverState.instanceHandle, "CONFIG", owner, ConfigDlgProc);
}

BOOL ConfigDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            ConfigInit(dialog);
            return 1;
        case WM_COMMAND: {
            int16_t id = static_cast<int16_t>(wParam);
            if (id >= kIdFirstPort && id <= kIdLastPort) {
                // Clears the other seven buttons, which the automatic style does not do across
                // groups.
                CheckRadioButton(dialog, kIdFirstPort, kIdLastPort, id);
            } else if (id == IDOK) {
                ConfigOk(dialog);
            } else if (id == IDCANCEL) {
                EndDialog(dialog, DRVCNF_CANCEL);
            } else if (id == kIdHelp) {
                WinHelp(dialog, "OXALMID.HLP", HELP_INDEX, 0);
            } else if (id == kIdAdvanced) {
                // ADVANCED writes its own keys on its own OK, so cancelling CONFIG afterwards does
                // not take them back. Its result is not used.
                DialogBox(driverState.instanceHandle, "ADVANCED", dialog, AdvancedDlgProc);
            }
            return 1;
        }
        default:
            return 0;
    }
}

BOOL AdvancedDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            AdvancedInit(dialog);
            return 1;
        case WM_VSCROLL: {
            // The field is the only record of the current rate, so each arrow press starts from
            // its text. The arrows step the divisor, not the rate: from 38400, divisor 3, up gives
            // 2 and 57600, down gives 4 and 28800.
            uint16_t divisor = RateDivisor(ReadRateField(dialog));
            if (wParam == SB_LINEUP || wParam == SB_PAGEUP) {
                // Divisor 1 is the fastest the UART can go: 115200 stays.
                if (divisor > 1) --divisor;
            } else if (wParam == SB_LINEDOWN || wParam == SB_PAGEDOWN) {
                // One step beyond 0xFFFF would wrap the divisor to 0, by which DivisorRate would
                // divide.
                if (divisor < 0xFFFF) ++divisor;
            } else {
                // Other scroll codes, such as the one sent when the mouse button is released,
                // leave the field unchanged.
                return 0;
            }
            ShowRate(dialog, DivisorRate(divisor));
            return 0;
        }
        case WM_COMMAND: {
            int16_t id = static_cast<int16_t>(wParam);
            // In a Win16 WM_COMMAND the high word of lParam holds the notification code and the
            // low word the control's window.
            UINT notification = static_cast<UINT>(static_cast<uint32_t>(lParam) >> 16);
            if (id == kIdBaudRate) {
                // Rounding waits until the field loses the focus, so half-typed numbers are left
                // alone. A typed 50000 has divisor 2 and becomes 57600.
                if (notification == EN_KILLFOCUS)
                    ShowRate(dialog, NormaliseBaudRate(ReadRateField(dialog)));
            } else if (id == IDOK) {
                char text[16];
                // The rate is normalised again here because Enter can press OK while the focus is
                // still in the field, before any EN_KILLFOCUS.
                wsprintf(text, "%lu", static_cast<DWORD>(NormaliseBaudRate(ReadRateField(dialog))));
                WritePrivateProfileString(kProfileSection, "BaudRate", text, kSystemIni);
                SaveSelection(dialog, kIdDataBits, "DataBits");
                SaveSelection(dialog, kIdStopBits, "StopBits");
                SaveSelection(dialog, kIdParity, "Parity");
                EndDialog(dialog, 0);
            } else if (id == IDCANCEL) {
                EndDialog(dialog, 0);
            }
            return 1;
        }
        default:
            return 0;
    }
}
