// The API functions that the deliverables and the applications call: with the processor's port
// I/O and interrupt flag (pcio.cpp), the one place that finds the current machine. Everything
// behind them is given the machine or the service it uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine.h"
#include "mmhost.h"
#include "pcio.h"
#include "resources.h"
#include "win16.h"
#include "win16file.h"
#include "win16user.h"
#include "win16/midihost.h"
#include "win16/midiin.h"
#include "win16/midiout.h"
#include "win16/mmsystem.h"

using oxal::Machine;

namespace {
// The table while no machine runs: every selector faults.
const SegmentDescriptor kNoSegments[kLocalDescriptors] = {};
}  // namespace

// Starting on the empty table rather than null means a selector looked up before a machine
// publishes its own reads a zeroed descriptor.
const SegmentDescriptor* localDescriptorTable = kNoSegments;

namespace oxal::win16 {

// Only the pointer is kept, so a published table must outlive its use here: publish null, which
// restores the empty table, or another table before freeing it.
void PublishLocalDescriptors(const SegmentDescriptor* table) {
    localDescriptorTable = table ? table : kNoSegments;
}

}  // namespace oxal::win16

// Does not return. The process aborts once the address and length are printed, so code after a
// call to it needs no recovery path.
void FarPointerFault(FARPTR pointer, uint32_t length) {
    Machine::current();  // with none booted, that is the fault to report
    std::fprintf(stderr, "oxal: general protection fault at %04X:%04X (%u bytes)\n",
                 SelectorOf(pointer), OffsetOf(pointer), length);
    std::abort();
}

uint16_t GetAhIncr() {
    return oxal::win16::kAhIncr;
}

FARPROC CodeAddress(void (*routine)()) {
    return Machine::current().pc().code().addressOf(routine, "");
}

// AH picks the function, and for the two vector functions AL is the vector number: AX = 250Ch sets
// vector 0Ch from DS:DX. Those two leave the flags as they came; only rename and the
// unknown-function case touch carry.
void DOS3Call(DosRegisters& r) {
    oxal::Execution& x = Machine::current().execution();
    uint8_t function = static_cast<uint8_t>(r.ax >> 8);
    uint8_t vector = static_cast<uint8_t>(r.ax);
    switch (function) {
        case 0x25:
            // A vector travels as one 32-bit value, segment in the high word: DS = 1234h and DX =
            // 0010h give 12340010h. Function 35h splits it the same way into ES:BX.
            x.setVector(vector, (static_cast<uint32_t>(r.ds) << 16) | r.dx);
            break;
        case 0x35: {
            uint32_t v = x.getVector(vector);
            r.es = static_cast<uint16_t>(v >> 16);
            r.bx = static_cast<uint16_t>(v);
            break;
        }
        case 0x56: {  // rename: DS:DX the old name, ES:DI the new one
            const char* from =
                static_cast<const char*>(MapFarPointer(MakeFarPointer(r.ds, r.dx), 1));
            const char* to = static_cast<const char*>(MapFarPointer(MakeFarPointer(r.es, r.di), 1));
            uint16_t error = Machine::current().dosFiles().rename(from, to);
            // Carry alone reports the outcome and the other flags pass through. It must be cleared
            // on success as well, since the caller's registers may arrive with it set.
            r.flags = error ? (r.flags | kFlagCarry) : (r.flags & ~kFlagCarry);
            // AX is written only on failure; after a successful rename it still holds the caller's
            // value.
            if (error) r.ax = error;
            break;
        }
        default:
            r.ax = 0x0001;  // invalid function
            r.flags |= kFlagCarry;
            break;
    }
}

// Constructing a std::string from a null pointer is undefined, so a null file name becomes an
// empty one here for the profile calls that accept a file.
static std::string FileArg(const char* file) {
    return file ? file : "";
}

UINT GetPrivateProfileInt(const char* section, const char* key, int16_t defaultValue,
                          const char* file) {
    return Machine::current().profiles().getInt(section, key, defaultValue, FileArg(file));
}

int16_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                char* buffer, int16_t size, const char* file) {
    return static_cast<int16_t>(Machine::current().profiles().getString(
        section, key, defaultValue, buffer, size, FileArg(file)));
}

BOOL WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) {
    return Machine::current().profiles().writeString(section, key, value, FileArg(file)) ? 1 : 0;
}

BOOL WriteProfileString(const char* section, const char* key, const char* value) {
    return Machine::current().profiles().writeString(section, key, value, "WIN.INI") ? 1 : 0;
}

// The two words order their bytes differently: DOS has its major number in the high byte. A
// windowsVersion of 0A03h, which is 3.10, gives 05000A03h.
DWORD GetVersion() {
    // High word: the DOS version (5.00); low word: Windows, major in the low byte.
    return 0x05000000u | Machine::current().options().windowsVersion;
}

UINT GetSystemDirectory(char* buffer, UINT size) {
    const char* dir = oxal::win16::DosFileSystem::kSystemDirectory;
    UINT n = static_cast<UINT>(std::strlen(dir));
    // The two returns count differently: a buffer that is too small is left untouched and the
    // answer is the size needed with the terminator, while success answers the length without it.
    // For a 17-character path, size 17 returns 18 and size 18 returns 17, so a result above `size`
    // means nothing was copied.
    if (n + 1 > size) return static_cast<UINT>(n + 1);
    std::memcpy(buffer, dir, n + 1);
    return n;
}

LONG EscapeCommFunction(int16_t comIndex, int16_t function) {
    oxal::pc::Pc& pc = Machine::current().pc();
    switch (function) {
        case GETMAXCOM:
            // The highest port index, not the count: four ports answer 3, and none answers -1.
            return pc.comPortCount() - 1;
        case GETBASEIRQ: {
            // The range tests come first so that comPort is asked only for an index that exists; a
            // port in range but not present fails the same way.
            if (comIndex < 0 || comIndex >= pc.comPortCount() || !pc.comPort(comIndex).present)
                return -1;
            const auto& c = pc.comPort(comIndex);
            // IRQ in the high word, I/O base in the low one: IRQ 4 at 3F8h gives 000403F8h.
            return static_cast<LONG>((static_cast<uint32_t>(c.irq) << 16) | c.base);
        }
        default:
            return -1;
    }
}

// Does no default processing: it records the call with all its arguments and answers the result
// preset on the machine.
LRESULT DefDriverProc(DWORD driverId, HDRVR driver, UINT message, LPARAM p1, LPARAM p2) {
    Machine& m = Machine::current();
    m.defDriverProcCalls.push_back({driverId, driver, message, p1, p2});
    return m.defDriverProcResult;
}

ClientCallbackTable clientCallbacks = {nullptr, 0};

// The type bits of `flags` decide whether `callback` is a function's address or a window handle in
// its low word. A function gets every parameter, while for a window `instance` and `p2` are
// dropped. Any other type delivers nothing and returns 0.
BOOL DriverCallbackOfAnyKind(DWORD callback, UINT flags, HDRVR device, UINT message, DWORD instance,
                             DWORD p1, DWORD p2) {
    Machine& m = Machine::current();
    switch (flags & DCB_TYPEMASK) {
        case DCB_FUNCTION:
            return m.callCallback(callback, device, message, instance, p1, p2) ? 1 : 0;
        case DCB_WINDOW:
            // The window gets the message with the device handle and the first parameter.
            m.postMessage({static_cast<uint16_t>(callback), static_cast<uint16_t>(message), device,
                           p1, m.now()});
            // Success here means the message was handed to the queue, not that the window has
            // processed it.
            return 1;
        default:
            return 0;
    }
}

// Whole milliseconds of the machine's clock, the fraction dropped. The cast wraps to 0 after 2^32
// ms, about 49.7 days, so intervals are best taken by unsigned subtraction.
DWORD timeGetTime() {
    return static_cast<DWORD>(Machine::current().now() / oxal::pc::kMillisecond);
}

// The allocation flags are ignored; only the byte count reaches the memory manager.
HGLOBAL GlobalAlloc(UINT, DWORD bytes) {
    return Machine::current().memory().allocate(bytes);
}
FARPTR GlobalLock(HGLOBAL block) {
    return Machine::current().memory().lock(block);
}
BOOL GlobalUnlock(HGLOBAL block) {
    return Machine::current().memory().unlock(block) ? 1 : 0;
}
// The result is inverted from what one might expect: 0 is success, and a failed free hands the
// block's own handle back.
HGLOBAL GlobalFree(HGLOBAL block) {
    return Machine::current().memory().free(block) ? 0 : block;
}
DWORD GlobalSize(HGLOBAL block) {
    return Machine::current().memory().size(block);
}
DWORD GlobalHandle(UINT selector) {
    // A moveable block's handle is its first selector with the low bit clear.
    uint16_t handle = static_cast<uint16_t>(selector & ~1u);
    // A size of zero stands for a handle that names no block.
    if (!Machine::current().memory().size(handle)) return 0;
    // The high word keeps the selector as it was passed, low bit included: 1237h gives 12371236h.
    return (static_cast<DWORD>(selector) << 16) | handle;
}

// --- USER: the resources of a loaded module and the dialog manager ---

namespace oxal::win16 {

// Only the loaded MIDI driver's module has resources here. Any other instance, or no driver at
// all, gives null, which LoadString checks for and DialogBox passes on to the dialog manager.
const ModuleResources* ModuleResourcesOf(HINSTANCE instance) {
    Machine& m = Machine::current();
    if (!m.midiDriver() || m.midiDriverInstance() != instance) return nullptr;
    return m.midiDriver()->resources;
}

}  // namespace oxal::win16

static oxal::win16::DialogManager& Dialogs() {
    return Machine::current().user().dialogs();
}

int16_t DialogBox(HINSTANCE instance, const char* templateName, HWND owner, DLGPROC dialogProc) {
    return Dialogs().dialogBox(oxal::win16::ModuleResourcesOf(instance), templateName, owner,
                               dialogProc);
}
void EndDialog(HWND dialog, int16_t result) {
    Dialogs().endDialog(dialog, result);
}
HWND GetDlgItem(HWND dialog, int16_t id) {
    return Dialogs().getDlgItem(dialog, id);
}
HWND SetFocus(HWND window) {
    return Dialogs().setFocus(window);
}
BOOL EnableWindow(HWND window, BOOL enable) {
    return Dialogs().enableWindow(window, enable != 0) ? 1 : 0;
}
void CheckRadioButton(HWND dialog, int16_t firstId, int16_t lastId, int16_t checkId) {
    Dialogs().checkRadioButton(dialog, firstId, lastId, checkId);
}
UINT IsDlgButtonChecked(HWND dialog, int16_t id) {
    return Dialogs().isDlgButtonChecked(dialog, id);
}
void SetDlgItemText(HWND dialog, int16_t id, const char* text) {
    Dialogs().setText(dialog, id, text ? text : "");
}
int16_t GetDlgItemText(HWND dialog, int16_t id, char* buffer, int16_t size) {
    // A size of zero or less must stop here, because `size - 1` is converted to size_t below and a
    // negative value would become a huge limit.
    if (!buffer || size <= 0) return 0;
    std::string t = Dialogs().text(dialog, id).value_or("");
    // One byte is reserved for the terminator: with size 5, "12345" is cut to "1234" and the
    // result is 4.
    size_t n = t.size() < static_cast<size_t>(size - 1) ? t.size() : static_cast<size_t>(size - 1);
    std::memcpy(buffer, t.data(), n);
    buffer[n] = 0;
    return static_cast<int16_t>(n);
}
// Accepts spaces, an optional minus when signed, digits, then spaces. Failure returns 0, the same
// as a real zero, so only `translated` tells the two apart.
UINT GetDlgItemInt(HWND dialog, int16_t id, BOOL* translated, BOOL isSigned) {
    std::string t = Dialogs().text(dialog, id).value_or("");
    size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    // For an unsigned read the minus is not consumed, so "-5" yields no digits and fails below.
    bool negative = isSigned && i < t.size() && t[i] == '-';
    if (negative) ++i;
    size_t digits = 0;
    int32_t v = 0;
    bool ok = true;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
        v = v * 10 + (t[i] - '0');
        if (v > 65535) ok = false;
    }
    while (i < t.size() && t[i] == ' ') ++i;
    // The whole text must have been used: "12a" stops at index 2 of 3 and fails, as do an empty
    // text and a lone minus.
    if (i != t.size() || digits == 0) ok = false;
    if (negative) v = -v;
    // Tested after the sign is applied, so that -32768 passes while 32768 does not.
    if (isSigned && (v < -32768 || v > 32767)) ok = false;
    if (translated) *translated = ok ? 1 : 0;
    return ok ? static_cast<UINT>(v) : 0;
}
void SetDlgItemInt(HWND dialog, int16_t id, UINT value, BOOL isSigned) {
    // The signed form reads the low 16 bits as two's complement: FFFFh shows as "-1" when signed
    // and "65535" when not.
    std::string t = isSigned ? std::to_string(static_cast<int16_t>(value)) : std::to_string(value);
    Dialogs().setText(dialog, id, t);
}
LRESULT SendDlgItemMessage(HWND dialog, int16_t id, UINT message, WPARAM wParam, LPARAM lParam) {
    return Dialogs().sendItemMessage(dialog, id, message, wParam, lParam, nullptr, nullptr);
}
LRESULT SendDlgItemMessage(HWND dialog, int16_t id, UINT message, WPARAM wParam, const char* text) {
    return Dialogs().sendItemMessage(dialog, id, message, wParam, 0, text, nullptr);
}
// The pointer is passed both as text to read and as a buffer to fill, since a caller's writable
// array may serve either way depending on the message.
LRESULT SendDlgItemMessage(HWND dialog, int16_t id, UINT message, WPARAM wParam, char* buffer) {
    return Dialogs().sendItemMessage(dialog, id, message, wParam, 0, buffer, buffer);
}

// --- KERNEL: DOS files ---

HFILE OpenFile(const char* fileName, OFSTRUCT* of, UINT style) {
    oxal::win16::DosFiles& files = Machine::current().dosFiles();
    // Reopening takes the path an earlier call stored in the structure and ignores `fileName`.
    std::string name = (style & OF_REOPEN) && of ? of->szPathName : fileName ? fileName : "";
    oxal::win16::DosFiles::OpenResult r = files.open(name, style);
    if (of) {
        of->cBytes = sizeof(OFSTRUCT);
        of->fFixedDisk = 1;
        // The structure is filled in on failure too, so the error code is available when the call
        // returns HFILE_ERROR.
        of->nErrCode = r.error;
        std::memset(of->szPathName, 0, sizeof of->szPathName);
        // strncpy adds no terminator when it truncates; the cleared array and the limit of one
        // byte less keep the last byte zero.
        std::strncpy(of->szPathName, r.qualified.c_str(), sizeof of->szPathName - 1);
    }
    return r.handle < 0 ? HFILE_ERROR : r.handle;
}

LONG _llseek(HFILE file, LONG offset, int16_t origin) {
    return Machine::current().dosFiles().seek(file, offset, origin);
}

UINT _lread(HFILE file, void* buffer, UINT bytes) {
    return static_cast<UINT>(Machine::current().dosFiles().read(file, buffer, bytes));
}

UINT _lwrite(HFILE file, const void* buffer, UINT bytes) {
    return static_cast<UINT>(Machine::current().dosFiles().write(file, buffer, bytes));
}

HFILE _lclose(HFILE file) {
    return Machine::current().dosFiles().close(file) ? 0 : HFILE_ERROR;
}

// --- MMSYSTEM: MIDI, the input side ---

namespace {

using namespace oxal::win16;

// What sets input apart from output, so that the shared Midi functions can serve both. The entries
// are matched by position and must follow the field order of MidiDirection.
const MidiDirection kInput = {
    0x494D,  // "MI"
    &InstallableDriverImage::midMessage,
    MIDM_GETNUMDEVS,
    MIDM_GETDEVCAPS,
    MIDM_OPEN,
    MIDM_CLOSE,
    MIDM_PREPARE,
    MIDM_UNPREPARE,
};

}  // namespace

UINT midiInGetNumDevs() {
    return MidiNumDevs(Machine::current(), kInput);
}

UINT midiInGetDevCaps(UINT deviceId, FARPTR caps, UINT size) {
    return MidiDevCaps(Machine::current(), kInput, deviceId, caps, size);
}

UINT midiInOpen(HMIDIIN* midiIn, UINT deviceId, DWORD callback, DWORD instance, DWORD flags) {
    return MidiOpen(Machine::current(), kInput, midiIn, deviceId, callback, instance, flags);
}

UINT midiInClose(HMIDIIN midiIn) {
    return MidiClose(Machine::current(), kInput, midiIn);
}

UINT midiInPrepareHeader(HMIDIIN midiIn, FARPTR header, UINT size) {
    return MidiPrepareHeader(Machine::current(), kInput, midiIn, header, size);
}

UINT midiInUnprepareHeader(HMIDIIN midiIn, FARPTR header, UINT size) {
    return MidiUnprepareHeader(Machine::current(), kInput, midiIn, header, size);
}

UINT midiInAddBuffer(HMIDIIN midiIn, FARPTR header, UINT size) {
    // Takes the same path as midiOutLongMsg; only the direction and the message differ.
    return MidiQueueHeader(Machine::current(), kInput, midiIn, MIDM_ADDBUFFER, header, size);
}

UINT midiInStart(HMIDIIN midiIn) {
    return MidiMessage(Machine::current(), kInput, midiIn, MIDM_START);
}
UINT midiInStop(HMIDIIN midiIn) {
    return MidiMessage(Machine::current(), kInput, midiIn, MIDM_STOP);
}
UINT midiInReset(HMIDIIN midiIn) {
    return MidiMessage(Machine::current(), kInput, midiIn, MIDM_RESET);
}

// --- MMSYSTEM: MIDI, the output side ---

namespace {

using namespace oxal::win16;

// The output counterpart of kInput, with the same field order and the driver's other message
// entry.
const MidiDirection kOutput = {
    0x4F4D,  // "MO"
    &InstallableDriverImage::modMessage,
    MODM_GETNUMDEVS,
    MODM_GETDEVCAPS,
    MODM_OPEN,
    MODM_CLOSE,
    MODM_PREPARE,
    MODM_UNPREPARE,
};

}  // namespace

UINT midiOutGetNumDevs() {
    return MidiNumDevs(Machine::current(), kOutput);
}

UINT midiOutGetDevCaps(UINT deviceId, FARPTR caps, UINT size) {
    return MidiDevCaps(Machine::current(), kOutput, deviceId, caps, size);
}

UINT midiOutOpen(HMIDIOUT* midiOut, UINT deviceId, DWORD callback, DWORD instance, DWORD flags) {
    return MidiOpen(Machine::current(), kOutput, midiOut, deviceId, callback, instance, flags);
}

UINT midiOutClose(HMIDIOUT midiOut) {
    return MidiClose(Machine::current(), kOutput, midiOut);
}

UINT midiOutPrepareHeader(HMIDIOUT midiOut, FARPTR header, UINT size) {
    return MidiPrepareHeader(Machine::current(), kOutput, midiOut, header, size);
}

UINT midiOutUnprepareHeader(HMIDIOUT midiOut, FARPTR header, UINT size) {
    return MidiUnprepareHeader(Machine::current(), kOutput, midiOut, header, size);
}

// A sequencer's every message: the handle's record and the driver's entry found here, with the
// direction's constants at hand.
UINT midiOutShortMsg(HMIDIOUT midiOut, DWORD message) {
    Machine& m = Machine::current();
    detail::HandleRecord* r = detail::Record(m.memory(), kOutput, midiOut);
    // A handle with no output record is refused before anything is sent to the driver.
    if (!r) [[unlikely]]
        return MMSYSERR_INVALHANDLE;
    return static_cast<UINT>(detail::Send(m, kOutput, *r, MODM_DATA, message));
}

UINT midiOutLongMsg(HMIDIOUT midiOut, FARPTR header, UINT size) {
    return MidiQueueHeader(Machine::current(), kOutput, midiOut, MODM_LONGDATA, header, size);
}

UINT midiOutReset(HMIDIOUT midiOut) {
    return MidiMessage(Machine::current(), kOutput, midiOut, MODM_RESET);
}

// --- MMSYSTEM: the timer ---

UINT timeSetEvent(UINT delay, UINT, LPTIMECALLBACK callback, DWORD user, UINT flags) {
    // The second argument, the requested resolution, is unnamed above and has no effect.
    return oxal::win16::SetTimerEvent(Machine::current(), delay, callback, user, flags);
}
UINT timeKillEvent(UINT id) {
    return oxal::win16::KillTimerEvent(Machine::current(), id);
}

// --- USER: strings, message boxes and help ---

int16_t LoadString(HINSTANCE instance, UINT id, char* buffer, int16_t size) {
    const ModuleResources* r = oxal::win16::ModuleResourcesOf(instance);
    // These failures leave the buffer untouched, whereas an unknown id, at the end, empties it;
    // both return 0.
    if (!r || !buffer || size <= 0) return 0;
    for (uint16_t i = 0; i < r->stringCount; ++i) {
        // A linear search in which the first entry with the id wins.
        if (r->strings[i].id != id) continue;
        size_t n = std::strlen(r->strings[i].text);
        // Truncated to leave room for the terminator: ten characters into a buffer of 8 copy 7 and
        // return 7.
        if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
        std::memcpy(buffer, r->strings[i].text, n);
        buffer[n] = 0;
        return static_cast<int16_t>(n);
    }
    buffer[0] = 0;
    return 0;
}

int16_t MessageBox(HWND owner, const char* text, const char* caption, UINT style) {
    oxal::win16::User& user = Machine::current().user();
    oxal::win16::MessageBoxCall call{owner, text ? text : "", caption ? caption : "Error", style};
    // Recorded before it is answered, so the answering function already finds this call in the
    // list. It is given the local copy, which stays valid even if a nested box makes the list
    // reallocate.
    user.messageBoxes.push_back(call);
    // With no answering function set, the box is taken as dismissed with OK at once.
    return user.answerMessageBox ? user.answerMessageBox(call) : IDOK;
}

BOOL WinHelp(HWND window, const char* helpFile, UINT command, DWORD data) {
    Machine& m = Machine::current();
    return oxal::win16::ShowHelp(m.user(), m.files(), window, helpFile, command, data);
}
