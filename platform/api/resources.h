// A module's resources as the loader reads them from its image: dialog templates, the string
// table and the version resource. Coordinates are dialog units.
#pragma once
#include "win16.h"

// The predefined control classes of a dialog item.
constexpr const char* kButtonClass = "BUTTON";
constexpr const char* kStaticClass = "STATIC";
constexpr const char* kEditClass = "EDIT";
constexpr const char* kScrollBarClass = "SCROLLBAR";
constexpr const char* kComboBoxClass = "COMBOBOX";

struct DialogItemTemplate {
    int16_t id;  // -1 for "no id"
    const char* className;
    const char* text;
    int16_t x, y, cx, cy;
    DWORD style;  // the class's style bits with the window style bits
};

struct DialogTemplate {
    const char* name;
    DWORD style;
    int16_t x, y, cx, cy;
    const char* caption;
    uint16_t pointSize;
    const char* faceName;
    const DialogItemTemplate* items;
    uint16_t itemCount;
};

struct StringResource {
    UINT id;
    const char* text;
};

// VS_FIXEDFILEINFO's numbers and the string block of one language and code page.
constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
constexpr DWORD VOS_DOS_WINDOWS16 = 0x00010001;
constexpr DWORD VFT_DRV = 0x00000003;
constexpr DWORD VFT2_DRV_INSTALLABLE = 0x00000008;

struct VersionString {
    const char* key;
    const char* value;
};

struct VersionResource {
    DWORD signature;
    DWORD fileVersionMS, fileVersionLS;
    DWORD productVersionMS, productVersionLS;
    DWORD fileFlagsMask, fileFlags;
    DWORD fileOS, fileType, fileSubtype;
    WORD language, codePage;
    const VersionString* strings;
    uint16_t stringCount;
};

struct ModuleResources {
    const DialogTemplate* dialogs;
    uint16_t dialogCount;
    const StringResource* strings;
    uint16_t stringCount;
    const VersionResource* version;
};
