// OXALMID's resources: the two setup dialogs, the string table and the version resource, as
// the resource compiler puts them into the image.
#include "resources.h"

#include "win16user.h"

namespace {

// DS_SETFONT makes each template carry a point size and a face name, given in kDialogs. Item
// positions and sizes are in dialog units, which are derived from that font, so another font
// rescales the whole layout.
constexpr DWORD kDialogStyle = WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_SETFONT;
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// The order here is the Tab order. The eight port buttons must keep consecutive ids in port order,
// because the dialog code adds the port number to a base id and clears the range with
// CheckRadioButton. Each has its own WS_GROUP, so BS_AUTORADIOBUTTON alone would not clear the
// others when one is clicked. Ids 1 and 2 are IDOK and IDCANCEL, which the Enter and Esc keys
// send.
const DialogItemTemplate kConfigItems[] = {
    {-1, kStaticClass, "v", 128, 4, 5, 8, kChild | SS_LEFT | WS_GROUP},
    {-1, kStaticClass, "1.02", 132, 4, 16, 8, kChild | SS_LEFT | WS_GROUP},
    {300, kButtonClass, "Com Ports", 4, 8, 84, 64, kChild | BS_GROUPBOX | WS_TABSTOP},
    {301, kButtonClass, "Com &1", 12, 20, 32, 12,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
    {302, kButtonClass, "Com &2", 12, 32, 32, 12,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
    {303, kButtonClass, "Com &3", 12, 44, 32, 12,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
    {304, kButtonClass, "Com &4", 12, 56, 32, 12,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
    {305, kButtonClass, "Com &5", 52, 20, 32, 12,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
    {306, kButtonClass, "Com &6", 52, 32, 32, 12,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
    {307, kButtonClass, "Com &7", 52, 44, 32, 12,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
    {308, kButtonClass, "Com &8", 52, 56, 32, 12,
     kChild | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
    {1, kButtonClass, "&OK", 92, 60, 56, 12, kChild | BS_DEFPUSHBUTTON | WS_TABSTOP},
    {2, kButtonClass, "&Cancel", 92, 44, 56, 12, kChild | BS_PUSHBUTTON | WS_TABSTOP},
    {1001, kButtonClass, "&Help", 92, 28, 56, 12, kChild | BS_PUSHBUTTON | WS_TABSTOP},
    {1002, kButtonClass, "&Advanced", 92, 12, 56, 12, kChild | BS_PUSHBUTTON | WS_TABSTOP},
};

// Each label must stay directly before its control: a static's Alt letter moves the focus to the
// next control that can take it. The height of a combo box includes its dropped list, so Parity
// may reach 60 + 48 = 108 in a dialog 94 units high. Without CBS_SORT the entries keep the order
// in which they are added, which the prefix search relies on.
const DialogItemTemplate kAdvancedItems[] = {
    {-1, kStaticClass, "&Baud Rate", 4, 17, 36, 8, kChild | SS_LEFT | WS_GROUP | WS_TABSTOP},
    {1000, kEditClass, "", 44, 12, 43, 12,
     kChild | ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
    {1005, kScrollBarClass, "", 90, 4, 10, 20, kChild | SBS_VERT},
    {-1, kStaticClass, "&Data Bits", 4, 33, 34, 8, kChild | SS_LEFT | WS_GROUP | WS_TABSTOP},
    {1007, kComboBoxClass, "", 44, 28, 56, 48, kChild | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
    {-1, kStaticClass, "&Stop Bits", 4, 49, 34, 8, kChild | SS_LEFT | WS_GROUP | WS_TABSTOP},
    {1008, kComboBoxClass, "", 44, 44, 56, 48, kChild | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
    {-1, kStaticClass, "&Parity", 4, 64, 34, 8, kChild | SS_LEFT | WS_GROUP | WS_TABSTOP},
    {1009, kComboBoxClass, "", 44, 60, 56, 48, kChild | CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
    {1, kButtonClass, "&OK", 4, 76, 44, 14, kChild | BS_DEFPUSHBUTTON | WS_TABSTOP},
    {2, kButtonClass, "&Cancel", 56, 76, 44, 14, kChild | BS_PUSHBUTTON | WS_TABSTOP},
};

// The names are the ones RunConfigDialog and ConfigDlgProc pass to DialogBox. After the style come
// x, y, width and height. The item counts are computed, so an item can be added without touching
// this table.
const DialogTemplate kDialogs[] = {
    {"CONFIG", kDialogStyle, 68, 36, 151, 74, "OXAL Serial Midi Driver Setup", 8, "MS Sans Serif",
     kConfigItems, sizeof kConfigItems / sizeof kConfigItems[0]},
    {"ADVANCED", kDialogStyle, 0, 0, 103, 94, "Advanced Settings", 8, "MS Sans Serif",
     kAdvancedItems, sizeof kAdvancedItems / sizeof kAdvancedItems[0]},
};

// The compiler joins adjacent literals with nothing between them, so the space that ends a piece
// is part of the message.
const StringResource kStrings[] = {
    {2000, "OXAL Serial Midi Driver"},
    {2001, "Error removing the Enhanced Mode driver OXALVXD.386 from SYSTEM.INI"},
    {2002, "You have more than one Serial Midi driver loaded"},
    {2003,
     "The driver requires the Windows 3.1 version of\nVDMAD.386 to work correctly. An incorrect "
     "version is currently in use.\nChange the device= line in SYSTEM.INI to: device=*vdmad, "
     "then restart your system."},
    {2004,
     "The port setting does not match those of a serial port. Check your hardware settings, and "
     "then try again."},
    {2005,
     "The interrupt setting does not match those of a serial port. Check your hardware "
     "settings, and then try again."},
    {2006, "Timed out during write to com port...Recovering"},
};

const VersionString kVersionStrings[] = {
    {"CompanyName", "OXAL Serial MIDI Project"},
    {"FileDescription", "OXAL Serial Midi Driver"},
    {"FileVersion", "1.02"},
    {"InternalName", "oxalmid.drv"},
    {"LegalCopyright", "Copyright \xA9 the OXAL Serial MIDI developers"},
    {"OriginalFilename", "oxalmid.drv"},
    {"ProductName", "OXAL Serial MIDI for Windows 3.1"},
    {"ProductVersion", "3.10"},
};

// Each version is a pair of 32-bit halves, and in the first the high word is the major number and
// the low word the minor: 0x0003000A is 3 and 10, hence 3.10. Installers compare these numbers,
// not the strings.
const VersionResource kVersion = {
    VS_FFI_SIGNATURE,
    0x00010002,  // file version 1.2
    0x00000000,
    0x0003000A,  // product version 3.10
    0x00000000,
    0x0000003F,  // every VS_FF flag is meaningful
    0x00000000,  // and none is set: a release build
    VOS_DOS_WINDOWS16,
    VFT_DRV,
    VFT2_DRV_INSTALLABLE,
    0x0409,  // U.S. English
    1252,    // Windows Latin 1
    kVersionStrings,
    sizeof kVersionStrings / sizeof kVersionStrings[0],
};

}  // namespace

// A const object at namespace scope is private to its source file unless declared extern. The
// tables above stay private, and this record is the way to them.
extern const ModuleResources OxalmidResources = {
    kDialogs,  sizeof kDialogs / sizeof kDialogs[0], kStrings, sizeof kStrings / sizeof kStrings[0],
    &kVersion,
};
