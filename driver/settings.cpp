// The serial line settings of SYSTEM.INI, turned into what the UART is programmed with.
#include "oxalmid.h"

static constexpr uint32_t kUartClock = UART_CLOCK_HZ;
static constexpr uint32_t kDefaultRate = 38400;

// The divisor for a rate, as the UART's clock gives it. A rate whose product with 16 wraps to 0
// would divide by zero; such a rate is read as unusable and gets the default rate's divisor.
static uint32_t DivisorQuotient(uint32_t rate) {
    uint32_t product = rate * 16u;
    if (product == 0) return kUartClock / (kDefaultRate * 16u);
    return kUartClock / product;
}

uint16_t ReadBaudDivisor() {
    DriverState& s = driverState;
    GetPrivateProfileString(kProfileSection, "BaudRate", "38400", s.baudText, sizeof s.baudText,
                            kSystemIni);
    uint32_t rate = 0;
    for (const char* p = s.baudText; *p >= '0' && *p <= '9'; ++p)
        rate = rate * 10u + static_cast<uint32_t>(*p - '0');
    if (rate == 0) rate = kDefaultRate;
    return static_cast<uint16_t>(DivisorQuotient(rate));
}

static bool StartsWith(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (*text != *prefix) return false;
    return true;
}

uint8_t ReadLineFormat() {
    char text[16];
    uint16_t dataBits = GetPrivateProfileInt(kProfileSection, "DataBits", 8, kSystemIni);
    uint8_t v = static_cast<uint8_t>((dataBits - 5) & LCR_WORD_LENGTH);
    GetPrivateProfileString(kProfileSection, "StopBits", "1", text, sizeof text, kSystemIni);
    if ((StartsWith(text, "1.5") && dataBits == 5) ||
        (StartsWith(text, "2") && dataBits >= 6 && dataBits <= 8))
        v |= LCR_STOP_BITS;
    GetPrivateProfileString(kProfileSection, "Parity", "NONE", text, sizeof text, kSystemIni);
    if (StartsWith(text, "ODD"))
        v |= LCR_PARITY;
    else if (StartsWith(text, "EVEN"))
        v |= LCR_PARITY | LCR_EVEN_PARITY;
    return v;
}

uint32_t NormaliseBaudRate(uint32_t rate) {
    if (rate == 0) rate = kDefaultRate;
    uint16_t divisor = static_cast<uint16_t>(DivisorQuotient(rate));
    // Above 115200 the divisor is 0, which the UART cannot make: the fastest rate it can is the
    // nearest it comes.
    if (divisor == 0) divisor = 1;
    return (kUartClock / divisor) / 16;
}

uint32_t TransmitPollBudget(uint16_t divisor, uint8_t lineFormat) {
    // Bits of one character: start, data, parity, stop (1.5 stop bits counted as 2).
    uint32_t bits = 1 + 5 + (lineFormat & LCR_WORD_LENGTH) + ((lineFormat & LCR_PARITY) ? 1 : 0) +
                    ((lineFormat & LCR_STOP_BITS) ? 2 : 1);
    uint32_t d = divisor ? divisor : 65536;
    // Two character times in microseconds: 2 * bits * 16 * d / 1.8432 = bits * d * 625 / 36,
    // rounded up; at most 12 * 65536 * 625, well inside 32 bits.
    uint32_t twoCharacters = (bits * d * 625u + 35u) / 36u;
    return twoCharacters > 1000 ? twoCharacters : 1000;
}
