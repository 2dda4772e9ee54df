// KERNEL's profile functions over real INI files. Sections and keys are matched without regard
// to case and with surrounding blanks ignored; values are read with leading and trailing
// blanks removed. A line ends at CR LF, at a lone CR or at a lone LF, as the INI editor reads
// it. Writes go to the file at once, so the cache that a null call flushes is always empty.
// The text last read is kept with the file's host path and what identified the file then (inode,
// size, change times), and is read from the disk again only when the file is no longer that one:
// a boot reads SYSTEM.INI a dozen times. A name that was found under another case is looked up
// afresh every time, as a file of its own name may have come since.
//
// A write holds the file locked from reading it to replacing it, so that writers in other
// processes wait for each other and each edits the other's result; it changes only the lines
// it must (a new key line takes the line end of its neighbour) and leaves every other byte as
// it was: NUL bytes, mixed line ends, a missing final line end. The new text replaces the file
// in one rename (see DosFileSystem); a file that cannot be written stays as it was, and the
// write answers false.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "win16/dosfs.h"

namespace oxal::win16 {

class Profiles {
public:
    explicit Profiles(DosFileSystem& fs) : fs_(fs) {}

    // Null section or key as in the API. Answers the number of bytes copied, terminator not
    // counted; a list (null key) ends in two zero bytes.
    int getString(const char* section, const char* key, const char* defaultValue, char* buffer,
                  int size, const std::string& file) const;
    uint16_t getInt(const char* section, const char* key, int16_t defaultValue,
                    const std::string& file) const;
    bool writeString(const char* section, const char* key, const char* value,
                     const std::string& file) const;

    // Every value of a key that a section holds more than once (the device= lines of
    // [386Enh]), in file order; empty values are left out.
    std::vector<std::string> values(const std::string& section, const std::string& key,
                                    const std::string& file) const;

    // Convenience for the platform and tests.
    bool lookup(const std::string& section, const std::string& key, std::string* value,
                const std::string& file) const;

private:
    // The text of the profile `file` (empty when there is none) and its lines, valid until the
    // next call.
    struct Text {
        const std::string& text;
        const std::vector<TextLine>& lines;
    };
    Text text(const std::string& file) const;

    DosFileSystem& fs_;
    struct LastRead {
        bool valid = false;
        bool exact = false;  // path was found under the name's own case
        std::string file;    // as the caller named it
        std::filesystem::path path;
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modified = 0, changed = 0;  // nanoseconds
        std::string text;
        std::vector<TextLine> lines;  // of text
    };
    mutable LastRead last_;
    mutable std::string none_;  // the text of no file
};

}  // namespace oxal::win16
