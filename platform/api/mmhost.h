// The multimedia system's published numbers, records and services for installable MIDI drivers.
#pragma once
#include "win16.h"

// Driver messages
constexpr UINT DRV_LOAD = 1;
constexpr UINT DRV_ENABLE = 2;
constexpr UINT DRV_OPEN = 3;
constexpr UINT DRV_CLOSE = 4;
constexpr UINT DRV_DISABLE = 5;
constexpr UINT DRV_FREE = 6;
constexpr UINT DRV_CONFIGURE = 7;
constexpr UINT DRV_QUERYCONFIGURE = 8;
constexpr UINT DRV_INSTALL = 9;
constexpr UINT DRV_REMOVE = 10;
constexpr LRESULT DRVCNF_CANCEL = 0;
constexpr LRESULT DRVCNF_OK = 1;
constexpr LRESULT DRVCNF_RESTART = 2;

// Output device messages
constexpr UINT MODM_GETNUMDEVS = 1;
constexpr UINT MODM_GETDEVCAPS = 2;
constexpr UINT MODM_OPEN = 3;
constexpr UINT MODM_CLOSE = 4;
constexpr UINT MODM_PREPARE = 5;
constexpr UINT MODM_UNPREPARE = 6;
constexpr UINT MODM_DATA = 7;
constexpr UINT MODM_LONGDATA = 8;
constexpr UINT MODM_RESET = 9;

// Input device messages
constexpr UINT MIDM_GETNUMDEVS = 53;
constexpr UINT MIDM_GETDEVCAPS = 54;
constexpr UINT MIDM_OPEN = 55;
constexpr UINT MIDM_CLOSE = 56;
constexpr UINT MIDM_PREPARE = 57;
constexpr UINT MIDM_UNPREPARE = 58;
constexpr UINT MIDM_ADDBUFFER = 59;
constexpr UINT MIDM_START = 60;
constexpr UINT MIDM_STOP = 61;
constexpr UINT MIDM_RESET = 62;

// Results
constexpr DWORD MMSYSERR_NOERROR = 0;
constexpr DWORD MMSYSERR_ERROR = 1;
constexpr DWORD MMSYSERR_BADDEVICEID = 2;
constexpr DWORD MMSYSERR_NOTENABLED = 3;
constexpr DWORD MMSYSERR_ALLOCATED = 4;
constexpr DWORD MMSYSERR_INVALHANDLE = 5;
constexpr DWORD MMSYSERR_NODRIVER = 6;
constexpr DWORD MMSYSERR_NOMEM = 7;
constexpr DWORD MMSYSERR_NOTSUPPORTED = 8;
constexpr DWORD MMSYSERR_INVALFLAG = 10;
constexpr DWORD MMSYSERR_INVALPARAM = 11;
constexpr DWORD MIDIERR_UNPREPARED = 64;
constexpr DWORD MIDIERR_STILLPLAYING = 65;
constexpr DWORD MIDIERR_NOMAP = 66;
constexpr DWORD MIDIERR_NOTREADY = 67;  // the device is busy: try again later

// Notifications
constexpr UINT MIM_OPEN = 961;
constexpr UINT MIM_CLOSE = 962;
constexpr UINT MIM_DATA = 963;
constexpr UINT MIM_LONGDATA = 964;
constexpr UINT MIM_ERROR = 965;
constexpr UINT MIM_LONGERROR = 966;
constexpr UINT MOM_OPEN = 967;
constexpr UINT MOM_CLOSE = 968;
constexpr UINT MOM_DONE = 969;

// Callback kinds: the high word of the open flags.
constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_WINDOW = 0x00010000;
constexpr DWORD CALLBACK_TASK = 0x00020000;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000;
constexpr UINT DCB_NOSWITCH = 0x0008;
constexpr UINT DCB_TYPEMASK = 0x0007;
constexpr UINT DCB_NULL = 0x0000;
constexpr UINT DCB_WINDOW = 0x0001;
constexpr UINT DCB_TASK = 0x0002;
constexpr UINT DCB_FUNCTION = 0x0003;

constexpr DWORD MHDR_DONE = 0x00000001;
constexpr DWORD MHDR_PREPARED = 0x00000002;
constexpr DWORD MHDR_INQUEUE = 0x00000004;

constexpr WORD MOD_MIDIPORT = 1;

#pragma pack(push, 1)
struct MIDIOPENDESC {
    WORD hMidi;
    DWORD dwCallback;
    DWORD dwInstance;
};
static_assert(sizeof(MIDIOPENDESC) == 10);

struct MIDIHDR {
    FARPTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD dwUser;
    DWORD dwFlags;
    FARPTR lpNext;
    DWORD reserved;
};
static_assert(sizeof(MIDIHDR) == 28);

struct MIDIOUTCAPS {
    WORD wMid;
    WORD wPid;
    WORD vDriverVersion;
    char szPname[32];
    WORD wTechnology;
    WORD wVoices;
    WORD wNotes;
    WORD wChannelMask;
    DWORD dwSupport;
};
static_assert(sizeof(MIDIOUTCAPS) == 50);

struct MIDIINCAPS {
    WORD wMid;
    WORD wPid;
    WORD vDriverVersion;
    char szPname[32];
};
static_assert(sizeof(MIDIINCAPS) == 38);
#pragma pack(pop)

// The client routines that the running machine's callback addresses name: entry i sits at
// kClientCodeSelector + 8 * (i / 4096) : 16 * (i % 4096). Only the machine writes the table.
struct ClientCallback {
    void (*routine)(void* context, HDRVR device, UINT message, DWORD instance, DWORD param1,
                    DWORD param2);
    void* context;
};
struct ClientCallbackTable {
    const ClientCallback* entries;
    uint32_t count;
};
extern ClientCallbackTable clientCallbacks;
constexpr uint32_t kClientCodeSelector = 0x3007;

// DriverCallback for every kind of callback and every address, a window's or one with no code.
BOOL DriverCallbackOfAnyKind(DWORD callback, UINT flags, HDRVR device, UINT message, DWORD instance,
                             DWORD param1, DWORD param2);

// Calls the client's callback of the given kind; safe at interrupt time. Answers TRUE when a
// callback was made or posted. Inline: every notification comes this way, nearly all of them
// to a function.
inline BOOL DriverCallback(DWORD callback, UINT flags, HDRVR device, UINT message, DWORD instance,
                           DWORD param1, DWORD param2) {
    // Below the first selector the difference wraps to a huge count: not in the table.
    uint32_t selectors = (callback >> 16) - kClientCodeSelector;
    uint32_t offset = callback & 0xFFFF;
    uint64_t index = uint64_t{selectors / 8} * 4096 + offset / 16;
    const ClientCallbackTable& t = clientCallbacks;
    if ((flags & DCB_TYPEMASK) != DCB_FUNCTION || ((selectors % 8) | (offset % 16)) != 0 ||
        index >= t.count) [[unlikely]]
        return DriverCallbackOfAnyKind(callback, flags, device, message, instance, param1, param2);
    // A copy: the routine may add callbacks, and so move the table, while it runs.
    ClientCallback c = t.entries[index];
    c.routine(c.context, device, message, instance, param1, param2);
    return 1;
}
// Milliseconds since the system started; safe at interrupt time.
DWORD timeGetTime();
