// OXALMID: the one static record of the library and the operations its parts share.
#pragma once
#include <cstdint>

#include "mmhost.h"
#include "pcio.h"
#include "pic8259.h"
#include "uart8250.h"
#include "win16.h"

// Bits of inputFlags
constexpr uint8_t INPUT_RECEIVING = 0x01;
constexpr uint8_t INPUT_STARTED = 0x02;
constexpr uint8_t INPUT_WAS_RECEIVING = 0x04;
constexpr uint8_t INPUT_WAS_STARTED = 0x08;
// Bits of outputFlags
constexpr uint8_t OUTPUT_CLAIMED = 0x01;
constexpr uint8_t OUTPUT_WAS_CLAIMED = 0x04;

constexpr uint16_t kNoPort = 0xFFFF;
constexpr uint8_t kNoIrq = 0xFF;

// inputState
constexpr uint16_t InputClosed = 0;
constexpr uint16_t InputStopped = 2;
constexpr uint16_t InputStarted = 3;

// OutputQueue entry kinds
constexpr uint16_t kShortEntry = 0;
constexpr uint16_t kLongEntry = 1;

extern const char kDeviceName[];      // "OXAL Serial Midi Driver"
extern const char kProfileSection[];  // "OXALMID.DRV"
extern const char kSystemIni[];       // "SYSTEM.INI"

#pragma pack(push, 1)
struct OutputQueueEntry {
    uint16_t kind;
    uint32_t payload;
};

struct InputParser {
    uint8_t parserState;
    uint16_t dataSlot;
    uint8_t shortMessage[4];
};

struct DriverState {
    // Serial hardware layer
    uint16_t instanceHandle;
    uint16_t portBase;
    uint16_t lsrPort;
    uint16_t rbrPort;
    uint16_t thrPort;
    uint16_t mcrPort;
    uint16_t iirPort;
    uint8_t portIrq;
    uint16_t eoiCommands;
    uint16_t driverEnabled;
    uint8_t inputFlags;
    uint8_t outputFlags;
    uint16_t receiveEnabled;
    // Lifecycle
    uint8_t savedIrqMask;
    FARPROC previousVector;
    // Line settings
    char baudText[32];
    // Output device
    uint8_t pumpIdle;
    uint8_t queueHead;
    uint8_t queueTail;
    uint16_t pendingClocks;
    MIDIOUTCAPS outputCaps;
    uint16_t outputHandle;
    uint32_t outputCallback;
    uint32_t outputInstance;
    uint32_t outputOpenFlags;
    uint16_t outputOpen;
    uint8_t runningStatus;
    OutputQueueEntry OutputQueue[256];
    // Input device
    uint16_t inputHandle;
    uint32_t inputCallback;
    uint32_t inputInstance;
    uint32_t inputOpenFlags;
    uint16_t inputState;
    FARPTR inputQueue;
    FARPTR inputQueueTail;  // the last buffer of inputQueue while it is not empty
    uint32_t inputTimeBase;
    uint8_t receiveScratch[64];
    MIDIINCAPS inputCaps;
    // Receive interrupt handler
    InputParser parser;
    // Transmit polls allowed per byte, sized at enable to two character times of the programmed
    // line (one read takes at least a bus cycle of 1 us) and never below the 1000 of a fast line.
    uint32_t transmitPollBudget;
    // The receiver's error bits that the LSR read after each byte of receiveScratch showed: an
    // overrun there means bytes were lost before that byte. Owned by the receive handler.
    uint8_t receiveStatus[64];
    // Receiver error bits that the transmit poll's LSR reads took from the UART: they belong to
    // the next byte the receive handler takes.
    uint8_t heldLineStatus;
};
#pragma pack(pop)

extern DriverState driverState;

// Sixteen data counts for the statuses 0xF0-0xFF; negative entries classify.
extern const int8_t MessageLengthTable[16];

// --- Interrupt state: disable, remembering; put back as it was ---
inline uint16_t EnterCritical() {
    uint16_t flags = ReadFlags();
    DisableInterrupts();
    return flags;
}
inline void LeaveCritical(uint16_t flags) {
    if (flags & kFlagInterrupt) EnableInterrupts();
}

// --- Serial hardware layer ---
UINT InitLibrary(HINSTANCE instance);
void PortWrite(uint16_t port, uint8_t value);
uint8_t PortRead(uint16_t port);
void TransmitByte(uint8_t value);
uint16_t EnableReceive();
uint16_t DisableReceive();
void MarkInputStarted();
void MarkInputStopped();
uint16_t ClaimOutput();
uint16_t ReleaseOutput();
void SendEndOfInterrupt();
uint8_t SetIrqMask(uint8_t irq, uint8_t masked);
FARPROC SwapInterruptVector(uint8_t irq, FARPROC handler);
uint16_t ReadPortBase();
uint8_t ReadPortIrq();
void BuildPortMap();

// --- Driver procedure and lifecycle ---
LRESULT DRIVERPROC(DWORD driverId, HDRVR driver, UINT message, LPARAM param1, LPARAM param2);
void WEP(int16_t exitType);
uint16_t EnableDriver();
uint16_t DisableDriver();
void SuspendInput();
void SuspendOutput();
void ResumeInput();
void ResumeOutput();

// --- Line settings ---
uint16_t ReadBaudDivisor();
uint8_t ReadLineFormat();
uint32_t NormaliseBaudRate(uint32_t rate);
uint32_t TransmitPollBudget(uint16_t divisor, uint8_t lineFormat);

// --- Output device ---
DWORD MODMESSAGE(UINT deviceId, UINT message, DWORD user, DWORD param1, DWORD param2);

// --- Input device and receive interrupt ---
DWORD MIDMESSAGE(UINT deviceId, UINT message, DWORD user, DWORD param1, DWORD param2);
void ReceiveInterrupt();
// Bytes were lost before the next one: nothing assembled so far is joined to what follows.
void BreakInputStream();

// --- Setup ---
LRESULT RunConfigDialog(HWND owner);
LRESULT InstallDriver();
LRESULT RemoveDriver();
