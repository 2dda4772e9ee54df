// The INI text editor. The whole file is read into one global block, edited there and written
// back in one piece; every byte that is not part of a removed line stays as it was.
#include <cstddef>
#include <cstring>

#include "oxalmid.h"
#include "setup/ini.h"
#include "win16file.h"
#include "win16user.h"

namespace {

IniDocument* LockDocument(HGLOBAL document) {
    FARPTR p = GlobalLock(document);
    return p ? FarRecord<IniDocument>(p) : nullptr;
}

char* Text(const IniDocument* d) {
    return static_cast<char*>(MapFarPointer(d->text, kIniTextSize));
}

char* Scratch(FARPTR p) {
    return static_cast<char*>(MapFarPointer(p, kIniScratchSize));
}

// The walks go over every byte of the text. A zero byte inside it belongs to its line as any
// other byte does (a user's file keeps it), but a line that holds one never matches: the
// scratch strings end at the zero, and what they keep must not stand for the whole line.
uint16_t TextEnd(const IniDocument* d) {
    return d->length;
}

// A line ends at CR LF, at a CR or LF alone, or at the end of the text; its step takes only its
// own terminator, so lines with other endings are never merged with their neighbours.
struct LineExtent {
    uint16_t content;  // bytes before the terminator
    uint16_t step;     // to the first byte of the next line
};

LineExtent MeasureLine(const char* text, uint16_t offset, uint16_t end) {
    uint16_t i = offset;
    while (i < end && text[i] != '\r' && text[i] != '\n') ++i;
    LineExtent e;
    e.content = static_cast<uint16_t>(i - offset);
    if (i < end)
        i = static_cast<uint16_t>(
            i + ((text[i] == '\r' && i + 1 < end && text[i + 1] == '\n') ? 2 : 1));
    e.step = static_cast<uint16_t>(i - offset);
    return e;
}

bool EndsLine(char c) {
    return c == '\r' || c == '\n' || c == 0;
}

// Copies the bytes from `from` up to `to` into a scratch string, as many as fit with the zero.
void CopyScratch(char* scratch, const char* from, const char* to) {
    size_t n = static_cast<size_t>(to - from);
    if (n > kIniScratchSize - 1u) n = kIniScratchSize - 1u;
    std::memcpy(scratch, from, n);
    scratch[n] = 0;
}

void FreePiece(FARPTR piece) {
    if (!piece) return;
    HGLOBAL block = static_cast<HGLOBAL>(GlobalHandle(SelectorOf(piece)));
    GlobalUnlock(block);
    GlobalFree(block);
}

void FreePieces(IniDocument* d) {
    FreePiece(d->text);
    FreePiece(d->lineText);
    FreePiece(d->sectionName);
    FreePiece(d->keyName);
    FreePiece(d->valueText);
    d->text = d->lineText = d->sectionName = d->keyName = d->valueText = 0;
}

// A new zero-filled block, locked; 0 when memory is short.
FARPTR NewPiece(DWORD bytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (!block) return 0;
    FARPTR p = GlobalLock(block);
    if (!p) GlobalFree(block);
    return p;
}

bool HasText(const char* s) {
    return s && *s;
}

// The matched line with its own terminator, and no further than the end of the text.
uint16_t LineStepAt(const IniDocument* d, uint16_t offset) {
    return MeasureLine(Text(d), offset, TextEnd(d)).step;
}

// A key line longer than a scratch string holds never matches, nor does one with a zero byte in
// it: what the scratch strings keep of such a line is cut, and a cut value must not stand for
// the whole one. (A header is known by its name alone: see NameFits.)
bool LineFits(const IniDocument* d, uint16_t offset) {
    LineExtent e = MeasureLine(Text(d), offset, TextEnd(d));
    return e.content <= kIniLongestLine && !std::memchr(Text(d) + offset, 0, e.content);
}

// Whether the section name that the last classification took is the whole name: a header is
// known by its name, however long the rest of its line is (blanks or a comment after the "]").
bool NameFits(const IniDocument* d) {
    return std::strlen(Scratch(d->sectionName)) < kIniScratchSize - 1u;
}

// Whether the line at `offset` is a section header wherever a header ends the section before it:
// its first significant byte is "[" and a "]" follows on the line. Unlike IniClassifyLine this
// looks at the whole line, so that a long header or one with a zero byte in it still ends a
// section, as it does for the profile functions.
bool StartsSection(const IniDocument* d, uint16_t offset) {
    const char* text = Text(d);
    const char* p = text + offset;
    const char* end = p + MeasureLine(text, offset, TextEnd(d)).content;
    while (p < end && static_cast<int8_t>(*p) <= 0x20) ++p;
    return p < end && *p == '[' && std::memchr(p + 1, ']', static_cast<size_t>(end - p - 1));
}

// Whether the line at `offset` is a section header as the profile functions read one (a "["
// after nothing but blanks and tabs, and a "]" after it on the line; a UTF-8 byte order mark in
// front of the file's first line does not count), and with its name, blanks and tabs around it
// left out, in `name`: empty when the name does not fit a scratch string or holds a zero byte,
// since such a name matches none that is asked for.
bool ProfileHeader(const IniDocument* d, uint16_t offset, char* name) {
    const char* text = Text(d);
    const char* p = text + offset;
    const char* end = p + MeasureLine(text, offset, TextEnd(d)).content;
    if (offset == 0 && end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p == end || *p != '[') return false;
    const char* close =
        static_cast<const char*>(std::memchr(p + 1, ']', static_cast<size_t>(end - p - 1)));
    if (!close) return false;
    const char* from = p + 1;
    while (from < close && (*from == ' ' || *from == '\t')) ++from;
    while (close > from && (close[-1] == ' ' || close[-1] == '\t')) --close;
    size_t n = static_cast<size_t>(close - from);
    if (n >= kIniScratchSize || std::memchr(from, 0, n)) n = 0;
    std::memcpy(name, from, n);
    name[n] = 0;
    return true;
}

// Cuts `count` bytes at `offset` out of the text, keeping the zero fill behind it.
void CutText(IniDocument* d, uint16_t offset, uint16_t count) {
    char* text = Text(d);
    if (count > d->length - offset) count = static_cast<uint16_t>(d->length - offset);
    std::memmove(text + offset, text + offset + count,
                 static_cast<size_t>(d->length - offset - count));
    std::memset(text + d->length - count, 0, count);
    d->length = static_cast<uint16_t>(d->length - count);
}

}  // namespace

HGLOBAL IniLoad(const char* path) {
    // Pending profile changes reach the disk before the file is read as text.
    WriteProfileString(nullptr, nullptr, nullptr);
    WritePrivateProfileString(nullptr, nullptr, nullptr, path);

    // The file stays open, and no other program can write it, until the edited text is back:
    // two edits at once would otherwise each write back what the other did not see.
    OFSTRUCT of;
    HFILE file = OpenFile(path, &of, OF_READWRITE | OF_SHARE_EXCLUSIVE);
    if (file == HFILE_ERROR) return 0;
    LONG length = _llseek(file, 0, SEEK_FROM_END);
    _llseek(file, 0, SEEK_FROM_START);
    if (length < 0 || length > kIniMaxLength) {
        _lclose(file);
        return 0;
    }

    HGLOBAL document = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(IniDocument));
    if (!document) {
        _lclose(file);
        return 0;
    }
    IniDocument* d = LockDocument(document);
    d->text = NewPiece(kIniTextSize);
    if (d->text) d->lineText = NewPiece(kIniScratchSize);
    if (d->lineText) d->sectionName = NewPiece(kIniScratchSize);
    if (d->sectionName) d->keyName = NewPiece(kIniScratchSize);
    if (d->keyName) d->valueText = NewPiece(kIniScratchSize);
    if (!d->valueText) {
        FreePieces(d);
        GlobalUnlock(document);
        GlobalFree(document);
        _lclose(file);
        return 0;
    }

    d->length = static_cast<uint16_t>(length);
    std::memcpy(d->path, of.szPathName, sizeof d->path);
    d->path[sizeof d->path - 1] = 0;
    char* text = Text(d);
    if (_lread(file, text, d->length) != d->length) {
        FreePieces(d);
        GlobalUnlock(document);
        GlobalFree(document);
        _lclose(file);
        return 0;
    }
    text[d->length] = 0;
    d->file = file;
    GlobalUnlock(document);
    return document;
}

uint16_t IniRelease(HGLOBAL document) {
    if (!document) return 1;
    IniDocument* d = LockDocument(document);
    if (d) {
        // A file that was not saved is closed as it was: nothing was written to it.
        if (d->file != HFILE_ERROR) _lclose(d->file);
        d->file = HFILE_ERROR;
        FreePieces(d);
    }
    GlobalUnlock(document);
    GlobalFree(document);
    return 1;
}

uint16_t IniClassifyLine(HGLOBAL document, uint16_t offset) {
    IniDocument* d = LockDocument(document);
    if (!d) return INI_LINE_NONE;
    const char* text = Text(d);
    if (offset >= kIniTextSize || text[offset] == 0) {
        GlobalUnlock(document);
        return INI_LINE_NONE;
    }
    char* lineText = Scratch(d->lineText);
    char* sectionName = Scratch(d->sectionName);
    char* keyName = Scratch(d->keyName);
    char* valueText = Scratch(d->valueText);
    std::memset(lineText, 0, kIniScratchSize);
    std::memset(sectionName, 0, kIniScratchSize);
    std::memset(keyName, 0, kIniScratchSize);
    std::memset(valueText, 0, kIniScratchSize);

    const char* line = text + offset;
    const char* lineEnd = line;
    while (!EndsLine(*lineEnd)) ++lineEnd;
    size_t kept = static_cast<size_t>(lineEnd - line);
    if (kept > kIniLongestLine) kept = kIniLongestLine;
    std::memcpy(lineText, line, kept);
    std::memcpy(lineText + kept, "\r\n", 3);

    // Control characters, blanks and every byte from 0x80 up lead a line without counting.
    const char* p = line;
    while (!EndsLine(*p) && static_cast<int8_t>(*p) <= 0x20) ++p;
    uint16_t kind = 0;
    if (EndsLine(*p)) {
        kind = INI_LINE_BLANK;
    } else if (*p == ';') {
        kind = INI_LINE_COMMENT;
    } else {
        if (*p == '[') {
            const char* q = p + 1;
            while (!EndsLine(*q) && *q != ']') ++q;
            if (*q == ']') {
                CopyScratch(sectionName, p + 1, q);
                kind = INI_LINE_SECTION;
            }
        }
        if (!kind) {
            const char* q = p;
            while (!EndsLine(*q) && *q != '=') ++q;
            if (*q == '=') {
                CopyScratch(keyName, p, q);
                CopyScratch(valueText, q + 1, lineEnd);
                sectionName[0] = 0;
                kind = INI_LINE_KEY | INI_LINE_VALUE;
            }
        }
    }
    GlobalUnlock(document);
    return kind;
}

uint16_t IniFindEntry(HGLOBAL document, const char* section, const char* key, const char* value,
                      uint16_t* offset) {
    if (!HasText(key)) return 0;
    IniDocument* d = LockDocument(document);
    if (!d) return 0;
    bool bySection = HasText(section), byValue = HasText(value);
    uint16_t end = TextEnd(d);
    uint16_t at = 0;
    uint16_t found = 0;
    if (bySection) {
        bool inSection = false;
        while (at < end && !inSection) {
            uint16_t kind = IniClassifyLine(document, at);
            inSection = kind == INI_LINE_SECTION && NameFits(d) &&
                        lstrcmp(Scratch(d->sectionName), section) == 0;
            at = static_cast<uint16_t>(at + LineStepAt(d, at));
        }
        if (!inSection) {
            GlobalUnlock(document);
            return 0;
        }
    }
    while (at < end) {
        uint16_t kind = IniClassifyLine(document, at);
        if ((kind & INI_LINE_KEY) && LineFits(d, at) && lstrcmp(Scratch(d->keyName), key) == 0 &&
            (!byValue || lstrcmp(Scratch(d->valueText), value) == 0)) {
            *offset = at;
            found = 1;
            break;
        }
        if (bySection && (kind == INI_LINE_SECTION || StartsSection(d, at))) break;
        at = static_cast<uint16_t>(at + LineStepAt(d, at));
    }
    GlobalUnlock(document);
    return found;
}

uint16_t IniDeleteEntry(HGLOBAL document, const char* section, const char* key, const char* value) {
    uint16_t offset = 0;
    if (!IniFindEntry(document, section, key, value, &offset)) return 0;
    IniDocument* d = LockDocument(document);
    CutText(d, offset, LineStepAt(d, offset));
    GlobalUnlock(document);
    return 1;
}

uint16_t IniDeleteSection(HGLOBAL document, const char* section) {
    if (!HasText(section)) return 0;
    IniDocument* d = LockDocument(document);
    if (!d) return 0;
    // The section goes as the profile functions delete it: the first header they read with
    // that name, up to the next header they read.
    char* name = Scratch(d->sectionName);
    uint16_t end = TextEnd(d);
    uint16_t at = 0, start = 0;
    bool found = false;
    while (at < end) {
        if (ProfileHeader(d, at, name)) {
            if (found) break;  // the next header ends the section
            if (lstrcmpi(name, section) == 0) {
                found = true;
                // A byte order mark in front of the header stays at the start of the file.
                start = at == 0 && std::memcmp(Text(d), "\xEF\xBB\xBF", 3) == 0 ? 3 : at;
            }
        }
        at = static_cast<uint16_t>(at + LineStepAt(d, at));
    }
    if (found) CutText(d, start, static_cast<uint16_t>((at < end ? at : end) - start));
    GlobalUnlock(document);
    return found ? 1 : 0;
}

uint16_t IniSave(HGLOBAL document) {
    IniDocument* d = LockDocument(document);
    if (!d) return 0;
    HFILE file = d->file;
    d->file = HFILE_ERROR;
    if (file == HFILE_ERROR) {
        GlobalUnlock(document);
        return 0;
    }
    // One write of the whole text and a cut at its end; the platform puts the new text in the
    // file's place only when all of it reached the disk, at the close.
    bool written = _llseek(file, 0, SEEK_FROM_START) == 0 &&
                   _lwrite(file, Text(d), d->length) == d->length && _lwrite(file, Text(d), 0) == 0;
    bool closed = _lclose(file) == 0;
    GlobalUnlock(document);
    return written && closed ? 1 : 0;
}

uint16_t IniRemoveEntries(const char* path, const char* section, const char* key, const char* value,
                          uint16_t flags) {
    if (!HasText(path) || !HasText(key)) return 0;
    HGLOBAL document = IniLoad(path);
    if (!document) return 0;
    if (flags & INI_ANY_SECTION) section = nullptr;
    if (flags & INI_ANY_VALUE) value = nullptr;
    bool removed = false;
    while (IniDeleteEntry(document, section, key, value)) {
        removed = true;
        if (!(flags & INI_ALL_MATCHES)) break;
    }
    uint16_t result = removed ? IniSave(document) : 0;
    IniRelease(document);
    return result;
}
