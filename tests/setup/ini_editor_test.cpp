// The INI text editor on real files of a booted machine: what it removes, what it leaves, and
// that a failure anywhere leaves the file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "setup/ini.h"
#include "support/testing.h"
#include "win16file.h"

namespace oxal::testing {
namespace {

const std::string kEnh = "386Enh", kDevice = "device", kVxd = "oxalvxd.386";

// The windows directory holds TEST.INI with exactly the bytes given.
struct EditorFixture {
    // The file is written straight into the windows directory once the machine is up, so its line
    // ends and zero bytes reach the editor unchanged.
    explicit EditorFixture(const std::string& bytes) : machine("") {
        machine.windir.write("TEST.INI", bytes);
    }
    // 1 means that something was cut and saved, 0 that the file was left alone, which covers no
    // match as well as a failure.
    uint16_t remove(const char* section, const char* key, const char* value, uint16_t flags) {
        return IniRemoveEntries("TEST.INI", section, key, value, flags);
    }
    std::string file() const { return machine.windir.read("TEST.INI"); }
    TestMachine machine;
};

// A null or empty section searches the whole file, and a null value takes whichever value the key
// has.
struct RemovalCase {
    const char* name;
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    uint16_t flags;
    std::string after;  // empty: nothing removed, result 0
};

class RemovalTest : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(RemovalTest, RemovesExactlyTheMatchedLines) {
    const RemovalCase& c = GetParam();
    EditorFixture f(c.before);
    uint16_t result = f.remove(c.section, c.key, c.value, c.flags);
    // Since an empty result text stands for no change, a case whose file would end up empty cannot
    // be put in this table.
    if (c.after.empty()) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(f.file(), c.before);
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(f.file(), c.after);
    }
    EXPECT_EQ(f.machine->dosFiles().openHandles(), 0u);
    EXPECT_EQ(f.machine->memory().blocksLive(), 0u);
}

// Two equal device lines with another device before them and a section after them, so that taking
// one or both can be told apart by what stays.
const std::string kTwoDevices =
    "[boot]\r\nshell=progman.exe\r\n[386Enh]\r\ndevice=*vcd\r\ndevice=oxalvxd.386\r\n"
    "device=oxalvxd.386\r\n[drivers]\r\nmidi=oxalmid.drv\r\n";

// Matching is by bytes: only blanks in front of the key are skipped, so a blank before the equals
// sign or after the value, other letter case or a leading semicolon prevents it. CR LF, a lone CR
// and a lone LF each end a line, and the cut takes that line's own ending along. 0xFFE3 leaves
// bits 2 to 4 clear and behaves like no flags, taking k=1 and leaving k=2. INI_ANY_VALUE instead
// takes k=2, the first line with the key.
INSTANTIATE_TEST_SUITE_P(
    Lines, RemovalTest,
    ::testing::Values(
        RemovalCase{"LeadingBlanksAndTabsGoWithTheLine",
                    "[386Enh]\r\n \t device=oxalvxd.386\r\nx=1\r\n", "386Enh", "device",
                    "oxalvxd.386", 0, "[386Enh]\r\nx=1\r\n"},
        RemovalCase{"BlankBeforeTheEqualsSignDoesNotMatch", "[386Enh]\r\ndevice =oxalvxd.386\r\n",
                    "386Enh", "device", "oxalvxd.386", 0, ""},
        RemovalCase{"BlankAfterTheValueDoesNotMatch", "[386Enh]\r\ndevice=oxalvxd.386 \r\n",
                    "386Enh", "device", "oxalvxd.386", 0, ""},
        RemovalCase{"LetterCaseCounts", "[386Enh]\r\ndevice=OXALVXD.386\r\n[386enh]\r\n", "386Enh",
                    "device", "oxalvxd.386", 0, ""},
        RemovalCase{"ACommentDoesNotMatch", "[386Enh]\r\n;device=oxalvxd.386\r\n", "386Enh",
                    "device", "oxalvxd.386", 0, ""},
        RemovalCase{"OnlyTheFirstOfTwoWithoutFlags", kTwoDevices, "386Enh", "device", "oxalvxd.386",
                    0,
                    "[boot]\r\nshell=progman.exe\r\n[386Enh]\r\ndevice=*vcd\r\n"
                    "device=oxalvxd.386\r\n[drivers]\r\nmidi=oxalmid.drv\r\n"},
        RemovalCase{"BothWithAllMatches", kTwoDevices, "386Enh", "device", "oxalvxd.386",
                    INI_ALL_MATCHES,
                    "[boot]\r\nshell=progman.exe\r\n[386Enh]\r\ndevice=*vcd\r\n"
                    "[drivers]\r\nmidi=oxalmid.drv\r\n"},
        RemovalCase{"OnlyTheFirstSectionOfThatName",
                    "device=oxalvxd.386\r\n[386Enh]\r\nx=1\r\n[other]\r\ndevice=oxalvxd.386\r\n"
                    "[386Enh]\r\ndevice=oxalvxd.386\r\n",
                    "386Enh", "device", "oxalvxd.386", INI_ALL_MATCHES, ""},
        RemovalCase{"AnySectionTakesTheFirstKeyLineAnywhere", "[a]\r\nk=2\r\n[b]\r\nk=1\r\n", "b",
                    "k", "1", INI_ANY_SECTION, "[a]\r\nk=2\r\n[b]\r\n"},
        RemovalCase{"AnyValueMatchesOnTheKey", "[b]\r\nk=2\r\nk=1\r\n", "b", "k", "1",
                    INI_ANY_VALUE, "[b]\r\nk=1\r\n"},
        RemovalCase{"OtherFlagBitsAreIgnored", "[b]\r\nk=2\r\nk=1\r\n", "b", "k", "1", 0xFFE3,
                    "[b]\r\nk=2\r\n"},
        RemovalCase{"NullAndEmptySectionSearchTheWholeFile", "[a]\r\nk=1\r\n", "", "k", nullptr, 0,
                    "[a]\r\n"},
        RemovalCase{"LastLineWithoutLineEnd", "[386Enh]\r\na=1\r\ndevice=oxalvxd.386", "386Enh",
                    "device", "oxalvxd.386", 0, "[386Enh]\r\na=1\r\n"},
        RemovalCase{"LastLineWithLineEnd", "[386Enh]\r\na=1\r\ndevice=oxalvxd.386\r\n", "386Enh",
                    "device", "oxalvxd.386", 0, "[386Enh]\r\na=1\r\n"},
        RemovalCase{"LfAndCrLinesStayApart", "[386Enh]\na=1\rdevice=oxalvxd.386\nb=2\r\n", "386Enh",
                    "device", "oxalvxd.386", 0, "[386Enh]\na=1\rb=2\r\n"},
        RemovalCase{"ALineOfAnotherEndingIsNotPartOfTheMatch",
                    "[386Enh]\r\ndevice=oxalvxd.386\rb=2\r\n", "386Enh", "device", "oxalvxd.386", 0,
                    "[386Enh]\r\nb=2\r\n"},
        RemovalCase{"ALineWithAZeroByteNeverMatches",
                    std::string("[386Enh]\r\nx=1\r\n") + '\0' + "device=oxalvxd.386\r\n" +
                        "device=oxalvxd.386" + '\0' + "\r\n",
                    "386Enh", "device", "oxalvxd.386", 0, ""},
        RemovalCase{"TheWalkGoesOnPastAZeroByte",
                    std::string("[boot]\r\nshell=prog") + '\0' + "man.exe\r\n[386Enh]\r\n" +
                        "device=oxalvxd.386\r\n" + '\0' + "junk\r\n",
                    "386Enh", "device", "oxalvxd.386", 0,
                    std::string("[boot]\r\nshell=prog") + '\0' + "man.exe\r\n[386Enh]\r\n" + '\0' +
                        "junk\r\n"},
        RemovalCase{"AHeaderIsKnownByItsNameHoweverLongItsLine",
                    "[386Enh]" + std::string(260, ' ') + "\r\ndevice=oxalvxd.386\r\n", "386Enh",
                    "device", "oxalvxd.386", 0, "[386Enh]" + std::string(260, ' ') + "\r\n"},
        RemovalCase{"AHeaderWithAZeroByteInItsNameEndsTheSection",
                    std::string("[386Enh]\r\n[o") + '\0' + "x]\r\ndevice=oxalvxd.386\r\n", "386Enh",
                    "device", "oxalvxd.386", 0, ""},
        RemovalCase{"HighBytesLeadALineLikeBlanks",
                    "[386Enh]\r\n\xA0\xFF"
                    "device=oxalvxd.386\r\n",
                    "386Enh", "device", "oxalvxd.386", 0, "[386Enh]\r\n"},
        RemovalCase{"AnUnclosedBracketIsReadAsAKey", "[a\r\n[x=1\r\n", "", "[x", "1", 0, "[a\r\n"}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

TEST(IniEditor, LongLinesNeitherOverflowNorMatchNorThrowTheWalkOutOfStep) {
    const std::string longValue(300, 'x');
    {
        // A 300-byte device line is stepped over whole; the short one after it is the match.
        EditorFixture f("[386Enh]\r\ndevice=" + longValue + "\r\ndevice=a\r\n");
        // With a null value a device line of whatever value would do, so the first one is passed
        // over for its length alone.
        EXPECT_EQ(f.remove("386Enh", "device", nullptr, 0), 1);
        EXPECT_EQ(f.file(), "[386Enh]\r\ndevice=" + longValue + "\r\n");
    }
    {
        // A long section header still ends the section.
        std::string longHeader(282, 's');
        longHeader.front() = '[';
        longHeader.back() = ']';
        EditorFixture f("[386Enh]\r\n" + longHeader + "\r\ndevice=oxalvxd.386\r\n");
        EXPECT_EQ(f.remove("386Enh", "device", "oxalvxd.386", 0), 0);
        EXPECT_EQ(f.file(), "[386Enh]\r\n" + longHeader + "\r\ndevice=oxalvxd.386\r\n");
    }
}

TEST(IniEditor, ClassifiesLinesAndFillsTheScratchStrings) {
    struct Case {
        std::string line;
        uint16_t kind;
        const char* section;
        const char* key;
        const char* value;
    };
    // Blanks are dropped only before the first character of the line. Those inside the brackets or
    // next to the equals sign stay in the strings, which is why a key with a blank behind it does
    // not match the bare name. Text behind the closing bracket is ignored, an empty value still
    // sets INI_LINE_VALUE, and words without an equals sign give 0, not INI_LINE_BLANK.
    const Case cases[] = {
        {"  \t\r\n", INI_LINE_BLANK, "", "", ""},
        {" ;x=1\r\n", INI_LINE_COMMENT, "", "", ""},
        {" [ 386Enh ] tail=1\r\n", INI_LINE_SECTION, " 386Enh ", "", ""},
        {"\tdevice = a b \r\n", INI_LINE_KEY | INI_LINE_VALUE, "", "device ", " a b "},
        {"empty=\r\n", INI_LINE_KEY | INI_LINE_VALUE, "", "empty", ""},
        {"[no close=1\r\n", INI_LINE_KEY | INI_LINE_VALUE, "", "[no close", "1"},
        {"just words\r\n", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        EditorFixture f(c.line);
        HGLOBAL doc = IniLoad("TEST.INI");
        ASSERT_NE(doc, 0);
        // The line is named by its offset in the text. This call also fills the scratch strings
        // read below, so it has to come first; a string that does not apply is left empty.
        EXPECT_EQ(IniClassifyLine(doc, 0), c.kind) << c.line;
        auto* d = FarRecord<IniDocument>(GlobalLock(doc));
        auto scratch = [](FARPTR p) {
            return std::string(static_cast<char*>(MapFarPointer(p, 256)));
        };
        std::string line = c.line.substr(0, c.line.find('\r'));
        EXPECT_EQ(scratch(d->lineText), line + "\r\n");
        EXPECT_EQ(scratch(d->sectionName), c.section) << c.line;
        EXPECT_EQ(scratch(d->keyName), c.key) << c.line;
        EXPECT_EQ(scratch(d->valueText), c.value) << c.line;
        // An offset equal to the length lies behind the last line, and the answer for that is told
        // apart from a blank line.
        EXPECT_EQ(IniClassifyLine(doc, d->length), INI_LINE_NONE);
        GlobalUnlock(doc);
        EXPECT_EQ(IniRelease(doc), 1);
    }
}

TEST(IniEditor, LoadReportsTheQualifiedPathAndTheLengthLimit) {
    EditorFixture f("");
    HGLOBAL doc = IniLoad("test.ini");
    ASSERT_NE(doc, 0);
    auto* d = FarRecord<IniDocument>(GlobalLock(doc));
    EXPECT_STREQ(d->path, "C:\\WINDOWS\\TEST.INI");
    EXPECT_EQ(d->length, 0);
    GlobalUnlock(doc);
    // The document holds the file exclusively, so it must be released before remove() can open the
    // file.
    IniRelease(doc);
    // An empty file matches nothing and is not opened again.
    EXPECT_EQ(f.remove(nullptr, "k", nullptr, 0), 0);
    // Held for reading and writing, alone, from the load on: no other edit can come between.
    ASSERT_EQ(f.machine->dosFiles().opens().size(), 2u);
    EXPECT_EQ(f.machine->dosFiles().opens().back().style, OF_READWRITE | OF_SHARE_EXCLUSIVE);

    // The first line is 5 bytes, so the whole is exactly kIniMaxLength; the filler is one comment
    // line with no ending. Cutting the first line leaves the text from byte 5 on.
    const std::string fits = "k=1\r\n" + std::string(kIniMaxLength - 5, ';');
    f.machine.windir.write("TEST.INI", fits);
    EXPECT_EQ(f.remove(nullptr, "k", nullptr, 0), 1);
    EXPECT_EQ(f.file(), fits.substr(5));

    // One byte more than the limit. The matching line is in there, but the file is refused as a
    // whole and not cut short.
    const std::string tooLong = "k=1\r\n" + std::string(kIniMaxLength - 4, ';');
    f.machine.windir.write("TEST.INI", tooLong);
    EXPECT_EQ(f.remove(nullptr, "k", nullptr, 0), 0);
    EXPECT_EQ(f.file(), tooLong);
    EXPECT_EQ(f.machine->memory().blocksLive(), 0u);
}

TEST(IniEditor, FindsBareNamesInTheSystemDirectory) {
    EditorFixture f("");
    f.machine.windir.write("SYSTEM/OTHER.INI", "k=1\r\nj=2\r\n");
    EXPECT_EQ(IniRemoveEntries("OTHER.INI", nullptr, "k", nullptr, 0), 1);
    EXPECT_EQ(f.machine.windir.read("SYSTEM/OTHER.INI"), "j=2\r\n");
    // The change is saved where the file was found, not as a new file in the windows directory.
    EXPECT_FALSE(std::filesystem::exists(f.machine.windir.path() / "OTHER.INI"));
    EXPECT_EQ(IniRemoveEntries("C:\\ELSEWHERE\\OTHER.INI", nullptr, "j", nullptr, 0), 0);
    EXPECT_EQ(IniRemoveEntries("", nullptr, "j", nullptr, 0), 0);
    EXPECT_EQ(IniRemoveEntries(nullptr, nullptr, "j", nullptr, 0), 0);
    // An empty or null key matches nothing, whereas an empty or null section or value matches
    // whatever is there.
    EXPECT_EQ(IniRemoveEntries("OTHER.INI", nullptr, "", nullptr, 0), 0);
    EXPECT_EQ(IniRemoveEntries("OTHER.INI", nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(f.machine.windir.read("SYSTEM/OTHER.INI"), "j=2\r\n");
}

// Every way the edit can fail leaves the file byte for byte as it was, frees every block,
// closes every handle and leaves no temporary file.
TEST(IniEditor, EveryFailureLeavesTheFileAsItWas) {
    const std::string before = "[386Enh]\r\ndevice=oxalvxd.386\r\nx=1\r\n";
    struct Failure {
        const char* name;
        std::function<void(Machine&)> inject;
    };
    std::vector<Failure> failures = {
        {"open", [](Machine& m) { m.dosFiles().failOpen(1); }},
        {"short read", [](Machine& m) { m.dosFiles().shortRead(10); }},
        {"short write", [](Machine& m) { m.dosFiles().shortWrite(7); }},
        {"full disk", [](Machine& m) { m.files().faults().spaceLeft = 40; }},
        {"flush", [](Machine& m) { m.files().faults().failFlushAt = 1; }},
        {"read-only file",
         [](Machine& m) {
             std::filesystem::permissions(m.files().windowsDirectory() / "TEST.INI",
                                          std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_write |
                                              std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::remove);
         }},
        {"directory that takes no new file",
         [](Machine& m) {
             std::filesystem::permissions(m.files().windowsDirectory(),
                                          std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_write |
                                              std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::remove);
         }},
    };
    // n goes into the lambda by value because the lambda is first called in the loop below, when
    // this n is gone.
    for (int n = 1; n <= 6; ++n)
        failures.push_back({"allocation", [n](Machine& m) { m.memory().failAllocation(n); }});
    for (const Failure& failure : failures) {
        EditorFixture f(before);
        // Set after the fixture has started the machine and written the file, so that the fault
        // strikes the edit and not the preparation.
        failure.inject(*f.machine);
        EXPECT_EQ(f.remove("386Enh", "device", "oxalvxd.386", 0), 0) << failure.name;
        EXPECT_EQ(f.file(), before) << failure.name;
        EXPECT_EQ(f.machine->memory().blocksLive(), 0u) << failure.name;
        EXPECT_EQ(f.machine->dosFiles().openHandles(), 0u) << failure.name;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(f.machine.windir.path()))
            names.push_back(entry.path().filename());
        // Directory entries come in no fixed order, so they are sorted before the comparison. A
        // temporary file left behind would show up as a fifth name.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"SYSTEM", "SYSTEM.INI", "TEST.INI", "WIN.INI"}))
            << failure.name;
        // Gives back what the directory case took away: without write permission on the directory
        // its files could not be deleted.
        std::filesystem::permissions(f.machine.windir.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    }
}

TEST(IniEditor, OtherProgramsAreHeldOffBySharing) {
    EditorFixture f("[a]\r\nk=1\r\n");
    OFSTRUCT of;
    // Another program writing the file, or reading it: the editor, which holds the file alone
    // from reading it to writing it back, is refused and changes nothing.
    HFILE writer = OpenFile("TEST.INI", &of, OF_READWRITE | OF_SHARE_DENY_NONE);
    ASSERT_NE(writer, HFILE_ERROR);
    EXPECT_EQ(f.remove("a", "k", "1", 0), 0);
    _lclose(writer);
    HFILE reader = OpenFile("TEST.INI", &of, OF_READ | OF_SHARE_DENY_NONE);
    EXPECT_EQ(f.remove("a", "k", "1", 0), 0);
    EXPECT_EQ(f.file(), "[a]\r\nk=1\r\n");
    _lclose(reader);
    EXPECT_EQ(f.remove("a", "k", "1", 0), 1);
    EXPECT_EQ(f.file(), "[a]\r\n");
}

// --- The property: 1 means exactly the matched lines were cut out, 0 that nothing changed ---

struct ModelLine {
    // content is the length without the line ending and step the length with it: k=1 and CR LF at
    // offset 10 gives 10, 3 and 5.
    size_t offset, content, step;
};

std::vector<ModelLine> ModelLines(const std::string& text) {
    size_t end = text.size();
    std::vector<ModelLine> lines;
    for (size_t at = 0; at < end;) {
        size_t stop = text.find_first_of(std::string("\r\n", 2), at);
        if (stop == std::string::npos || stop > end) stop = end;
        // CR followed by LF counts as one ending of 2 bytes, a lone CR or LF as 1, and a last line
        // without an ending adds none. An empty line still has a step of at least 1, so the loop
        // moves on.
        size_t next = stop;
        if (next < end)
            next += (text[next] == '\r' && next + 1 < end && text[next + 1] == '\n') ? 2 : 1;
        lines.push_back({at, stop - at, next - at});
        at = next;
    }
    return lines;
}

// Both flags stay false for a blank line, a comment and text without an equals sign.
struct ModelKind {
    bool section = false, key = false;
    std::string name, value;
};

// A line is read up to a zero byte in it, and one that holds a zero byte never matches.
ModelKind ModelClassify(std::string line, bool* clean) {
    *clean = line.find('\0') == std::string::npos;
    line = line.substr(0, line.find('\0'));
    ModelKind k;
    // Compared as signed, bytes from 0x80 up are negative and are skipped like blanks, so the two
    // high bytes before key=value in the random pieces leave the key as key.
    size_t p = 0;
    while (p < line.size() && static_cast<signed char>(line[p]) <= 0x20) ++p;
    if (p == line.size() || line[p] == ';') return k;
    if (line[p] == '[') {
        // A header needs its closing bracket, and what follows it is ignored. Without one the line
        // goes on to be read as a key, so [x=1 has the key [x.
        size_t close = line.find(']', p);
        if (close != std::string::npos) {
            k.section = true;
            k.name = line.substr(p + 1, close - p - 1);
            return k;
        }
    }
    size_t eq = line.find('=', p);
    if (eq == std::string::npos) return k;
    k.key = true;
    k.name = line.substr(p, eq - p);
    k.value = line.substr(eq + 1);
    return k;
}

// A plain restatement of the search that uses none of the editor's code, so the two can be
// compared. First the header is found, then the lines under it are tried in order; an empty
// section starts at the first line.
std::optional<ModelLine> ModelFind(const std::string& text, const std::string& section,
                                   const std::string& key, const std::string& value) {
    std::vector<ModelLine> lines = ModelLines(text);
    size_t i = 0;
    if (!section.empty()) {
        for (; i < lines.size(); ++i) {
            bool clean;
            ModelKind k = ModelClassify(text.substr(lines[i].offset, lines[i].content), &clean);
            if (k.section && clean && lines[i].content <= 253 && k.name == section) break;
        }
        if (i == lines.size()) return std::nullopt;
        ++i;
    }
    for (; i < lines.size(); ++i) {
        bool clean;
        ModelKind k = ModelClassify(text.substr(lines[i].offset, lines[i].content), &clean);
        // 253 bytes plus CR, LF and a closing zero make 256, the size with which the
        // classification test maps the scratch strings. A longer key line is passed over.
        if (k.key && clean && lines[i].content <= 253 && k.name == key &&
            (value.empty() || k.value == value))
            return lines[i];
        // Any header found here ends the section, a second one of the same name included. With no
        // section asked for, the search runs on across headers.
        if (k.section && !section.empty()) return std::nullopt;
    }
    return std::nullopt;
}

TEST(IniEditor, RandomFilesLoseExactlyTheMatchedLines) {
    // The fixed seed gives the same files in each run, so a failing round can be repeated. pick()
    // takes a remainder instead of a standard distribution, whose results can differ between
    // libraries.
    std::mt19937 rng(20240611);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Lines that should match stand next to near misses: other letter case, a blank in the wrong
    // place, a comment, an open bracket.
    const std::vector<std::string> pieces = {"[386Enh]",
                                             "[386Enh] x",
                                             " [386Enh]",
                                             "[other]",
                                             "[386enh]",
                                             "device=oxalvxd.386",
                                             "  device=oxalvxd.386",
                                             "\tdevice=oxalvxd.386",
                                             "device =oxalvxd.386",
                                             "device=oxalvxd.386 ",
                                             "device=OXALVXD.386",
                                             ";device=oxalvxd.386",
                                             "device=*vcd",
                                             "key=value",
                                             "key=",
                                             "=value",
                                             "",
                                             "   ",
                                             "\xA0\xE9key=value",
                                             "[unclosed",
                                             "words"};
    // Half of the endings are CR LF. The empty one joins a piece to the next, and that is how
    // [unclosed and =value become a line with the key [unclosed.
    const std::vector<std::string> endings = {"\r\n", "\r\n", "\r\n", "\n", "\r", ""};
    const char* sections[] = {"386Enh", "other", "", nullptr};
    const char* keys[] = {"device", "key", "[unclosed"};
    const char* values[] = {"oxalvxd.386", "value", "", nullptr, "*vcd"};
    EditorFixture f("");
    f.machine->files().faults().skipDiskWait = true;  // 400 files: what they hold is the point
    int removed = 0;
    for (int round = 0; round < 400; ++round) {
        std::string text;
        size_t lines = pick(30);
        for (size_t i = 0; i < lines; ++i) {
            switch (pick(12)) {
                case 0: {  // a long line, sometimes one that would otherwise match
                    // 240 to 279 bytes, or 247 to 286 with the key in front, so lines fall on both
                    // sides of the 253-byte limit. With a body of 246 the device line can still
                    // match, with 247 it no longer can.
                    std::string body(240 + pick(40), 'a' + static_cast<char>(pick(26)));
                    text += pick(2) ? "device=" + body : body;
                    break;
                }
                case 1:
                    text += std::string(1, static_cast<char>(pick(256)));
                    break;
                default:
                    text += pieces[pick(pieces.size())];
            }
            text += endings[pick(endings.size())];
        }
        if (pick(10) == 0) text.insert(pick(text.size() + 1), std::string(1, '\0'));
        f.machine.windir.write("TEST.INI", text);

        const char* section = sections[pick(4)];
        const char* key = keys[pick(3)];
        const char* value = values[pick(5)];
        uint16_t flags = static_cast<uint16_t>(rng());
        // The model knows no flags: ignoring the section or the value is the same as passing it
        // empty.
        std::string sec = (flags & INI_ANY_SECTION) || !section ? "" : section;
        std::string val = (flags & INI_ANY_VALUE) || !value ? "" : value;
        std::string expected = text;
        bool any = false;
        // Each pass searches the shortened text from the start and cuts one line, ending included.
        // Without INI_ALL_MATCHES the first cut is the last.
        while (auto line = ModelFind(expected, sec, key, val)) {
            expected.erase(line->offset, line->step);
            any = true;
            if (!(flags & INI_ALL_MATCHES)) break;
        }

        uint16_t result = f.remove(section, key, value, flags);
        ASSERT_EQ(result, any ? 1 : 0) << "round " << round;
        ASSERT_EQ(f.file(), expected) << "round " << round;
        // The result is 1 however many lines were cut, so this counts rounds, not lines.
        removed += result;
    }
    // The generator must reach both outcomes often for the property to say anything.
    EXPECT_GT(removed, 80);
    EXPECT_LT(removed, 320);
    EXPECT_EQ(f.machine->memory().blocksLive(), 0u);
}

// Removal deletes the settings section in the editor's one write, in place of the profile
// deletion that would otherwise follow it: on any text the two leave the same bytes.
TEST(IniEditor, DeletesASectionAsTheProfileFunctionsWould) {
    std::mt19937 rng(20261224);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // What may stand before the bracket: nothing, blanks, a form feed, a high byte, a UTF-8 byte
    // order mark, or a semicolon that makes the header a comment. The empty entry is there twice
    // to be drawn more often.
    const std::vector<std::string> heads = {"", "", " ", "\t", "\x0C", "\xA0", "\xEF\xBB\xBF", ";"};
    // The length 12 keeps the zero byte behind the 11 characters, which a plain literal would
    // lose. boot and OXALMID name other sections, which have to stay.
    const std::vector<std::string> names = {"OXALMID.DRV",    "oxalmid.drv",
                                            " OXALMID.DRV\t", "boot",
                                            "OXALMID",        std::string("OXALMID.DRV\0", 12)};
    const std::vector<std::string> tails = {"", "", " ; settings", std::string(300, ' '),
                                            std::string("\0x", 2)};
    const std::vector<std::string> others = {"SerialPort=1",        "",      "k=v",
                                             "[unclosed",           "words", std::string(280, 'w'),
                                             std::string("a\0b", 3)};
    const std::vector<std::string> endings = {"\r\n", "\r\n", "\n", "\r", ""};
    EditorFixture f("");
    f.machine->files().faults().skipDiskWait = true;
    int deleted = 0;
    for (int round = 0; round < 200; ++round) {
        std::string text = pick(8) ? "" : "\xEF\xBB\xBF";
        for (size_t i = pick(12); i > 0; --i) {
            text += pick(3) ? others[pick(others.size())]
                            : heads[pick(heads.size())] + "[" + names[pick(names.size())] + "]" +
                                  tails[pick(tails.size())];
            text += endings[pick(endings.size())];
        }
        // The same bytes go into two files, one for the editor and one for the profile function,
        // which serves as the reference.
        f.machine.windir.write("TEST.INI", text);
        f.machine.windir.write("PROFILE.INI", text);
        HGLOBAL document = IniLoad("TEST.INI");
        ASSERT_NE(document, 0);
        // IniDeleteSection changes only the loaded document; IniSave puts it on the disk. When
        // nothing was deleted there is nothing to save, and the file keeps its bytes.
        if (IniDeleteSection(document, "OXALMID.DRV")) {
            EXPECT_EQ(IniSave(document), 1);
            ++deleted;
        }
        IniRelease(document);
        // A null key asks for the whole section to be deleted, and the call reports success also
        // when there is no such section.
        EXPECT_TRUE(WritePrivateProfileString("OXALMID.DRV", nullptr, nullptr, "PROFILE.INI"));
        ASSERT_EQ(f.file(), f.machine.windir.read("PROFILE.INI"))
            << "round " << round << ": " << ::testing::PrintToString(text);
    }
    // As in the test above, neither outcome may be rare: more than 40 and fewer than 160 of the
    // 200 rounds must delete something.
    EXPECT_GT(deleted, 40);
    EXPECT_LT(deleted, 160);
}

}  // namespace
}  // namespace oxal::testing
