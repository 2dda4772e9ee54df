// The INI text editor: removes whole lines from an INI file as plain text, leaving every other
// byte as it was.
#pragma once
#include <cstdint>

#include "win16.h"

// Kinds of line, as IniClassifyLine answers them
constexpr uint16_t INI_LINE_SECTION = 0x01;
constexpr uint16_t INI_LINE_KEY = 0x02;
constexpr uint16_t INI_LINE_VALUE = 0x04;
constexpr uint16_t INI_LINE_COMMENT = 0x08;
constexpr uint16_t INI_LINE_BLANK = 0x10;
constexpr uint16_t INI_LINE_NONE = 0x20;

// Flags of IniRemoveEntries
constexpr uint16_t INI_ALL_MATCHES = 0x04;
constexpr uint16_t INI_ANY_SECTION = 0x08;
constexpr uint16_t INI_ANY_VALUE = 0x10;

constexpr uint16_t kIniTextSize = 0xFFFE;  // the text buffer
constexpr uint16_t kIniMaxLength = 65533;  // the longest file that loads
constexpr uint16_t kIniScratchSize = 256;  // each scratch string
constexpr uint16_t kIniLongestLine = 253;  // a line's bytes that fit with CR, LF and zero

#pragma pack(push, 1)
struct IniDocument {
    uint16_t length;  // text bytes, the terminating zero not counted
    FARPTR text;      // kIniTextSize bytes; zero from `length` to the end
    char path[128];   // fully qualified, as the open for reading reported it
    FARPTR lineText;  // the line last classified, with CR, LF and a zero
    FARPTR sectionName;
    FARPTR keyName;
    FARPTR valueText;
    HFILE file;  // the file, held open with exclusive sharing from the load to the release
};
#pragma pack(pop)

// Documents are passed as the handle of the record's global block.
HGLOBAL IniLoad(const char* path);
uint16_t IniRelease(HGLOBAL document);
uint16_t IniClassifyLine(HGLOBAL document, uint16_t offset);
uint16_t IniFindEntry(HGLOBAL document, const char* section, const char* key, const char* value,
                      uint16_t* offset);
uint16_t IniDeleteEntry(HGLOBAL document, const char* section, const char* key, const char* value);
uint16_t IniRemoveEntries(const char* path, const char* section, const char* key, const char* value,
                          uint16_t flags);
// Removes the first section with that name as the profile functions read sections (letter case
// and blanks around the name aside), from its header to the next header: 1 when removed.
uint16_t IniDeleteSection(HGLOBAL document, const char* section);
// Writes the text over the file in one piece: 1 when all of it is in place, 0 when the file
// stays as it was. The file is closed afterwards either way.
uint16_t IniSave(HGLOBAL document);
