// USER's strings, formatting, message boxes and the help engine.
#include "win16/user.h"

#include <cstdarg>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>
#include <string>

#include "machine.h"
#include "resources.h"
#include "win16user.h"

using oxal::Machine;

namespace {

// Appends `text` padded with spaces to `width` characters, on the left unless left-aligned.
void AppendPadded(std::string& out, const std::string& text, int width, bool leftAlign) {
    // The comparison guards the subtraction, which is unsigned and would wrap for a text longer
    // than the field. Text is never cut here: width 5 with "ab" gives three spaces, width 1 gives
    // none.
    size_t spaces = width > static_cast<int>(text.size()) ? width - text.size() : 0;
    if (!leftAlign) out.append(spaces, ' ');
    out += text;
    if (leftAlign) out.append(spaces, ' ');
}

// A number as sign, zeros and digits: at least `precision` digits, and with the '0' flag (right
// aligned) zeros fill the field; what is left of `width` is spaces.
void AppendNumber(std::string& out, uint32_t magnitude, bool negative, unsigned base, bool upper,
                  bool leftAlign, char pad, int width, int precision) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char reversed[32];
    int length = 0;
    // Digits come out lowest first and are read back in reverse below. The body runs before the
    // test, so zero still yields one digit.
    do {
        reversed[length++] = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude);
    const int sign = negative ? 1 : 0;
    int zeros = precision > length ? precision - length : 0;
    // Zero fill only ever raises the count that the precision asked for, and leaves room for the
    // sign: -42 in width 6 has one sign and two digits, so three zeros make "-00042".
    if (pad == '0' && !leftAlign && width > sign + zeros + length) zeros = width - sign - length;
    std::string number(negative ? "-" : "");
    number.append(static_cast<size_t>(zeros), '0');
    while (length > 0) number += reversed[--length];
    AppendPadded(out, number, width, leftAlign);
}

}  // namespace

// Answers the characters copied, terminator not counted. Without a module, a buffer or a positive
// size the buffer is left untouched; an unknown id empties it.
int16_t LoadString(HINSTANCE instance, UINT id, char* buffer, int16_t size) {
    const ModuleResources* r = oxal::win16::ModuleResourcesOf(instance);
    if (!r || !buffer || size <= 0) return 0;
    for (uint16_t i = 0; i < r->stringCount; ++i) {
        if (r->strings[i].id != id) continue;
        size_t n = std::strlen(r->strings[i].text);
        // One byte is kept for the terminator: with size 5, a text of six characters is cut to
        // four and the zero goes to buffer[4].
        if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
        std::memcpy(buffer, r->strings[i].text, n);
        buffer[n] = 0;
        return static_cast<int16_t>(n);
    }
    buffer[0] = 0;
    return 0;
}

int16_t lstrcmp(const char* a, const char* b) {
    int c = std::strcmp(a ? a : "", b ? b : "");
    // Folding to -1, 0 or 1 comes before the narrowing, since a large int could lose its sign or
    // turn into 0 in 16 bits.
    return static_cast<int16_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
}

int16_t lstrcmpi(const char* a, const char* b) {
    int c = strcasecmp(a ? a : "", b ? b : "");
    return static_cast<int16_t>(c < 0 ? -1 : c > 0 ? 1 : 0);
}

// The result is built in a string and copied out at the end, so the caller's buffer must hold up
// to 1025 bytes, terminator included.
int16_t wsprintf(char* buffer, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string out;
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            out += *f;
            continue;
        }
        ++f;
        bool leftAlign = false;
        char pad = ' ';
        for (; *f == '-' || *f == '0'; ++f) {
            if (*f == '-') leftAlign = true;
            if (*f == '0') pad = '0';
        }
        // A precision of -1 means none was given; a point without digits means 0.
        int width = 0, precision = -1;
        for (; *f >= '0' && *f <= '9'; ++f) width = width * 10 + (*f - '0');
        if (*f == '.') {
            precision = 0;
            for (++f; *f >= '0' && *f <= '9'; ++f) precision = precision * 10 + (*f - '0');
        }
        bool wide = false;
        if (*f == 'l') {
            wide = true;
            ++f;
        }
        switch (*f) {
            case 'd':
            case 'i': {
                // Without 'l' an integer counts as 16 bits, though it is passed as an int: 40000
                // prints as -25536.
                int32_t v = wide ? va_arg(args, int32_t) : static_cast<int16_t>(va_arg(args, int));
                // Negating as unsigned keeps the lowest int32_t value defined, with magnitude
                // 2147483648.
                uint32_t magnitude =
                    v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
                AppendNumber(out, magnitude, v < 0, 10, false, leftAlign, pad, width, precision);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                uint32_t v =
                    wide ? va_arg(args, uint32_t) : static_cast<uint16_t>(va_arg(args, unsigned));
                AppendNumber(out, v, false, *f == 'u' ? 10 : 16, *f == 'X', leftAlign, pad, width,
                             precision);
                break;
            }
            case 'c': {
                AppendPadded(out, std::string(1, static_cast<char>(va_arg(args, int))), width,
                             leftAlign);
                break;
            }
            case 's': {
                const char* s = va_arg(args, const char*);
                std::string t = s ? s : "";
                // For a string the precision is an upper limit: "%.3s" of "COM1" gives "COM".
                if (precision >= 0 && static_cast<int>(t.size()) > precision) t.resize(precision);
                AppendPadded(out, t, width, leftAlign);
                break;
            }
            case 0:
                // The format ended inside a specification. Stepping back lets the loop's own
                // increment land on the terminator instead of beyond it.
                --f;
                break;
            default:
                // "%%" ends up here. An unknown letter is written without its flags and takes no
                // argument.
                out += *f;
                break;
        }
    }
    va_end(args);
    if (out.size() > 1024) out.resize(1024);
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return static_cast<int16_t>(out.size());
}

int16_t MessageBox(HWND owner, const char* text, const char* caption, UINT style) {
    oxal::win16::User& user = Machine::current().user();
    oxal::win16::MessageBoxCall call{owner, text ? text : "", caption ? caption : "Error", style};
    // The handler gets the local record, not the vector's element, so it may raise another box
    // although that can move the stored ones.
    user.messageBoxes.push_back(call);
    return user.answerMessageBox ? user.answerMessageBox(call) : IDOK;
}

BOOL WinHelp(HWND window, const char* helpFile, UINT command, DWORD data) {
    Machine& m = Machine::current();
    oxal::win16::User& user = m.user();
    std::string file = helpFile ? helpFile : "";
    user.helpCalls.push_back({window, file, command, data});
    // A quit request is recorded like the others but looks up no text.
    if (command == HELP_QUIT) return 1;
    // A help file on the disk wins; otherwise the engine shows the one that ships with the
    // driver.
    std::string text;
    // The name is tried as given, then under the system directory. The first file that opens ends
    // the search; if it is empty, the engine's own text is still tried.
    for (const std::string& name : {file, std::string("C:\\WINDOWS\\SYSTEM\\") + file}) {
        auto host = m.files().hostPath(name);
        std::ifstream in;
        if (host) in.open(*host, std::ios::binary);
        if (in) {
            std::stringstream ss;
            ss << in.rdbuf();
            text = ss.str();
            break;
        }
    }
    if (text.empty()) text = oxal::win16::HelpFileText(file);
    if (text.empty()) return 0;
    // The answer is 1 once a text is found, even with no input source to show it.
    if (auto* input = user.dialogs().input()) input->showText(file, text);
    return 1;
}
