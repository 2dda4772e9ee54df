// The receive interrupt handler and the MIDI byte parser behind it.
#include "input/input.h"

// Data bytes that follow a status byte, or its class for 0xF0-0xFF as an unsigned byte:
// 254 starts System Exclusive, 253 ends it, 255 undefined, 252 discarded.
static constexpr uint8_t kSysExData = 254;
static constexpr uint8_t kAfterSysEx = 253;
static constexpr uint8_t kUndefined = 255;
static constexpr uint8_t kDiscarded = 252;

static uint8_t StatusCount(uint8_t status) {
    if (status >= 0xF0) return static_cast<uint8_t>(MessageLengthTable[status & 0x0F]);
    if (status >= 0xC0 && status <= 0xDF) return 1;
    return 2;
}

static bool InputIsStarted() {
    return driverState.inputState == InputStarted;
}

void StoreSysExByte(uint8_t value) {
    DriverState& s = driverState;
    if (!InputIsStarted()) return;
    if (s.inputQueue == 0) return;  // no buffer: the byte is lost
    FARPTR header = s.inputQueue;
    MIDIHDR* h = FarRecord<MIDIHDR>(header);
    DWORD position = h->dwBytesRecorded;
    h->dwBytesRecorded = position + 1;
    // Huge-pointer arithmetic: a buffer may span several 64 KB tiles, each with its own
    // selector, AHINCR apart.
    DWORD linear = static_cast<DWORD>(OffsetOf(h->lpData)) + position;
    uint16_t selector = static_cast<uint16_t>(SelectorOf(h->lpData) + (linear >> 16) * GetAhIncr());
    uint8_t* at = static_cast<uint8_t*>(
        MapFarPointer(MakeFarPointer(selector, static_cast<uint16_t>(linear)), 1));
    *at = value;
    if (value == 0xF7 || h->dwBytesRecorded == h->dwBufferLength) ReturnInputBuffer(header);
}

static DWORD ShortMessageValue() {
    const uint8_t* m = driverState.parser.shortMessage;
    return static_cast<DWORD>(m[0]) | (static_cast<DWORD>(m[1]) << 8) |
           (static_cast<DWORD>(m[2]) << 16) | (static_cast<DWORD>(m[3]) << 24);
}

// A message is complete when no data byte is expected: re-arm for running status with the
// same status, then deliver.
static void CompleteMessage() {
    InputParser& p = driverState.parser;
    if (p.parserState != 0) return;
    p.parserState = StatusCount(p.shortMessage[0]);
    p.dataSlot = 0;
    p.shortMessage[3] = 0;
    if (InputIsStarted()) NotifyInputClient(MIM_DATA, ShortMessageValue(), InputTimeStamp());
}

static void ParseStatusByte(uint8_t b) {
    InputParser& p = driverState.parser;
    // Any status but a real-time byte ends an exclusive message in progress.
    if (b < 0xF8 && p.parserState == kSysExData) StoreSysExByte(0xF7);
    uint8_t count = StatusCount(b);
    if (count == kDiscarded) return;
    if (count == kUndefined) {
        if (InputIsStarted()) NotifyInputClient(MIM_ERROR, b, InputTimeStamp());
        return;
    }
    if (b >= 0xF8) {
        // Real-time bytes leave the message they interrupt untouched.
        if (InputIsStarted()) NotifyInputClient(MIM_DATA, b, InputTimeStamp());
        return;
    }
    if (count == kSysExData) StoreSysExByte(0xF0);
    p.parserState = count;
    p.dataSlot = 0;
    p.shortMessage[0] = b;
    // A new status starts with no data bytes, so a message with fewer than two never carries
    // a byte of the message before it.
    p.shortMessage[1] = 0;
    p.shortMessage[2] = 0;
    CompleteMessage();
}

void ParseInputByte(uint8_t b) {
    InputParser& p = driverState.parser;
    if (b >= 0x80) {
        ParseStatusByte(b);
        return;
    }
    switch (p.parserState) {
        case 1:
        case 2:
            p.shortMessage[1 + p.dataSlot] = b;
            --p.parserState;
            p.dataSlot ^= 1;
            CompleteMessage();
            break;
        case kSysExData:
            StoreSysExByte(b);
            break;
        case kAfterSysEx:
        case 0:
        default:
            break;  // after End of Exclusive, or no status in force: ignored
    }
}

void EndSysExForNewClient() {
    InputParser& p = driverState.parser;
    if (p.parserState == kSysExData) p.parserState = kAfterSysEx;
}

void BreakInputStream() {
    DriverState& s = driverState;
    InputParser& p = s.parser;
    // An exclusive message in progress goes back with what it holds, as an error.
    if (p.parserState == kSysExData && InputIsStarted() && s.inputQueue != 0)
        ReturnInputBufferAs(s.inputQueue, MIM_LONGERROR);
    // No status is in force across the gap: data bytes wait for the next status byte.
    p.parserState = 0;
    p.dataSlot = 0;
}

void ReceiveInterrupt() {
    DriverState& s = driverState;
    uint8_t cause = PortRead(s.iirPort) & IIR_ID;
    if (cause == IIR_RECEIVED_DATA) {
        // Empty the receiver first, so the port is read as fast as it can be; every
        // notification follows. LSR, read after each byte, tells of that byte: an overrun means
        // bytes were lost before it. What reads elsewhere took belongs to the first.
        uint16_t count = 0;
        uint8_t earlier = s.heldLineStatus;
        s.heldLineStatus = 0;
        uint8_t lsr;
        do {
            s.receiveScratch[count] = PortRead(s.rbrPort);
            lsr = PortRead(s.lsrPort);
            s.receiveStatus[count++] = static_cast<uint8_t>((lsr | earlier) & LSR_ERRORS);
            earlier = 0;
        } while ((lsr & LSR_DR) && count < sizeof s.receiveScratch);
        for (uint16_t i = 0; i < count; ++i) {
            if (s.receiveStatus[i] & LSR_OE) BreakInputStream();
            ParseInputByte(s.receiveScratch[i]);
        }
    } else if (cause == IIR_LINE_STATUS) {
        PortRead(s.lsrPort);  // acknowledges the line-status condition
    }
    SendEndOfInterrupt();
}
