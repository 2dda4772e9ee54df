// The setup dialogs and the removal error box.
#pragma once
#include "oxalmid.h"
#include "win16user.h"

// Control ids of the CONFIG dialog
constexpr int16_t kIdPortGroup = 300;
constexpr int16_t kIdFirstPort = 301;  // COM n is 300 + n
constexpr int16_t kIdLastPort = 308;
constexpr int16_t kIdHelp = 1001;
constexpr int16_t kIdAdvanced = 1002;
// Control ids of the ADVANCED dialog
constexpr int16_t kIdBaudRate = 1000;
constexpr int16_t kIdBaudArrows = 1005;
constexpr int16_t kIdDataBits = 1007;
constexpr int16_t kIdStopBits = 1008;
constexpr int16_t kIdParity = 1009;

// The string table
constexpr UINT kStringRemovalError = 2001;

BOOL ConfigDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
BOOL AdvancedDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void ShowRemovalError(UINT stringId);
