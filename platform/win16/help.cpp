// The help that ships with the driver as OXALMID.HLP. The help engine of this platform reads
// plain text.
#include <strings.h>

#include "win16/user.h"

namespace oxal::win16 {

static const char kOxalmidHelp[] =
    "OXAL Serial Midi Driver\n"
    "\n"
    "The driver sends and receives MIDI through a serial port of the PC.\n"
    "\n"
    "Com Ports: choose the port your MIDI interface or instrument is connected\n"
    "to. Ports that the communications driver does not know are greyed out.\n"
    "Windows must be restarted before a new port is used.\n"
    "\n"
    "Advanced: the serial line settings.\n"
    "  Baud Rate  the speed in bits per second. The arrows step through the\n"
    "             rates the serial port can make (115200 divided by a whole\n"
    "             number); a typed rate is rounded up to the next of them.\n"
    "             MIDI interfaces for PCs usually run at 38400.\n"
    "  Data Bits, Stop Bits, Parity: the character format, 8, 1 and NONE\n"
    "             for MIDI.\n"
    "The advanced settings are saved when you press OK in Advanced Settings\n"
    "and are used the next time the driver is enabled.\n";

std::string HelpFileText(const std::string& file) {
    const char* name = file.c_str();
    for (const char* p = name; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    return strcasecmp(name, "OXALMID.HLP") == 0 ? kOxalmidHelp : "";
}

}  // namespace oxal::win16
