// The multimedia system's MIDI input functions, as applications call them.
//
// Everything the driver reads or writes lives in the machine's segmented memory: the headers
// (MIDIHDR) and capability records are passed as far pointers, and the host's open description
// (MIDIOPENDESC) is kept in a global block whose handle is the HMIDIIN. Only the application's
// own handle variable is an ordinary pointer.
#pragma once
#include "mmhost.h"
#include "win16.h"

using HMIDIIN = UINT;

UINT midiInGetNumDevs();
UINT midiInGetDevCaps(UINT deviceId, FARPTR caps, UINT size);
// dwFlags: CALLBACK_NULL, CALLBACK_WINDOW (dwCallback is the HWND) or CALLBACK_FUNCTION
// (dwCallback is the function's far address); passed on to the driver as given.
UINT midiInOpen(HMIDIIN* midiIn, UINT deviceId, DWORD callback, DWORD instance, DWORD flags);
UINT midiInClose(HMIDIIN midiIn);
// When the driver answers MMSYSERR_NOTSUPPORTED the host prepares and unprepares the header
// itself. The host marks a header MHDR_INQUEUE from midiInAddBuffer until the driver sets
// MHDR_DONE (cleared at the host's next look at it); adding or unpreparing a header the driver
// still holds answers MIDIERR_STILLPLAYING.
UINT midiInPrepareHeader(HMIDIIN midiIn, FARPTR header, UINT size);
UINT midiInUnprepareHeader(HMIDIIN midiIn, FARPTR header, UINT size);
UINT midiInAddBuffer(HMIDIIN midiIn, FARPTR header, UINT size);
UINT midiInStart(HMIDIIN midiIn);
UINT midiInStop(HMIDIIN midiIn);
UINT midiInReset(HMIDIIN midiIn);

// The window messages of a CALLBACK_WINDOW client: the notification numbers themselves, with
// the handle as wParam and the first parameter as lParam (no time stamp reaches a window).
constexpr UINT MM_MIM_OPEN = MIM_OPEN;
constexpr UINT MM_MIM_CLOSE = MIM_CLOSE;
constexpr UINT MM_MIM_DATA = MIM_DATA;
constexpr UINT MM_MIM_LONGDATA = MIM_LONGDATA;
constexpr UINT MM_MIM_ERROR = MIM_ERROR;
constexpr UINT MM_MIM_LONGERROR = MIM_LONGERROR;
