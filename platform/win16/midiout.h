// The multimedia system's MIDI output functions, as applications call them.
//
// The records the driver reads or writes live in the machine's segmented memory: headers
// (MIDIHDR) and capability records are passed as far pointers, and the host's open description
// (MIDIOPENDESC) is kept in a global block whose handle is the HMIDIOUT. Only the application's
// own handle variable is an ordinary pointer.
#pragma once
#include "mmhost.h"
#include "win16.h"

using HMIDIOUT = UINT;

UINT midiOutGetNumDevs();
UINT midiOutGetDevCaps(UINT deviceId, FARPTR caps, UINT size);
// dwFlags: CALLBACK_NULL, CALLBACK_WINDOW (dwCallback is the HWND) or CALLBACK_FUNCTION
// (dwCallback is the function's far address, from Machine::addCallback); the driver gets them
// as its open flags. A function callback is called at once, at interrupt time too; a window
// gets MM_MOM_OPEN, MM_MOM_CLOSE and MM_MOM_DONE posted, with the handle and the header.
UINT midiOutOpen(HMIDIOUT* midiOut, UINT deviceId, DWORD callback, DWORD instance, DWORD flags);
UINT midiOutClose(HMIDIOUT midiOut);
// When the driver answers MMSYSERR_NOTSUPPORTED the host prepares and unprepares the header
// itself. Unpreparing a header that the driver still holds answers MIDIERR_STILLPLAYING.
UINT midiOutPrepareHeader(HMIDIOUT midiOut, FARPTR header, UINT size);
UINT midiOutUnprepareHeader(HMIDIOUT midiOut, FARPTR header, UINT size);
UINT midiOutShortMsg(HMIDIOUT midiOut, DWORD message);
// The host marks the header MHDR_INQUEUE while the driver holds it: from the call until the
// driver sets MHDR_DONE (the mark is cleared at the host's next look at a done header).
UINT midiOutLongMsg(HMIDIOUT midiOut, FARPTR header, UINT size);
UINT midiOutReset(HMIDIOUT midiOut);

// The window messages of a CALLBACK_WINDOW client: the notification numbers themselves.
constexpr UINT MM_MOM_OPEN = MOM_OPEN;
constexpr UINT MM_MOM_CLOSE = MOM_CLOSE;
constexpr UINT MM_MOM_DONE = MOM_DONE;
