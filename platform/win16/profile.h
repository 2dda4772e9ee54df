// KERNEL's profile functions over real INI files. Sections and keys are matched without regard
// to case and with surrounding blanks ignored; values are read with leading and trailing
// blanks removed. Writes go to the file at once, so the cache that a null call flushes is
// always empty.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "win16/dosfs.h"

namespace oxal::win16 {

class Profiles {
public:
    explicit Profiles(const DosFileSystem& fs) : fs_(fs) {}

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
    const DosFileSystem& fs_;
};

}  // namespace oxal::win16
