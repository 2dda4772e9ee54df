// The profile functions on real INI files, with Windows' rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/testing.h"
#include "win16.h"

namespace oxal::testing {
namespace {

using win16::FileChange;

// Section names, key names and the file name are each looked up in another case than they were
// written in. The returned length leaves out the closing zero, so "38400" gives 5, and a buffer of
// 3 has room for two characters of "yes" and the zero.
TEST(Profile, SectionsAndKeysIgnoreCaseAndValuesAreCutToTheBuffer) {
    TestMachine m("[Sound]\nBeep = yes \n[OXALMID.DRV]\nBaudRate=38400\n");
    char buffer[8];
    EXPECT_EQ(GetPrivateProfileString("oxalmid.drv", "baudrate", "x", buffer, 8, "SYSTEM.INI"), 5);
    EXPECT_STREQ(buffer, "38400");
    EXPECT_EQ(GetPrivateProfileString("Sound", "BEEP", "x", buffer, 3, "system.ini"), 2);
    EXPECT_STREQ(buffer, "ye");  // cut to the buffer less its zero; blanks around the value go
    EXPECT_EQ(GetPrivateProfileString("Sound", "Missing", "dflt", buffer, 8, "SYSTEM.INI"), 4);
    EXPECT_STREQ(buffer, "dflt");
    // A null key lists the section's keys, each with its zero, and a zero after the last.
    char list[32];
    // Filling the list first means that the zeros compared below must come from the call and not
    // from chance.
    std::memset(list, 'x', sizeof list);
    // The 5 is the four letters of "Beep" and that name's own zero. The second zero, which ends
    // the list, is not counted, so the comparison spans 6 bytes.
    EXPECT_EQ(GetPrivateProfileString("Sound", nullptr, "", list, 32, "SYSTEM.INI"), 5);
    EXPECT_EQ(std::memcmp(list, "Beep\0\0", 6), 0);
}

TEST(Profile, AKeyGivenSeveralTimesYieldsEveryValueInFileOrder) {
    TestMachine m(
        "[386Enh]\ndevice=*vpicd\nDevice = oxalvxd.386\nother=x\ndevice=\n"
        "device=c:\\vxd\\b.386\n[More]\ndevice=no\n");
    // Two lines named device are not in the result: the one with nothing after its equals sign,
    // and the one under [More], which belongs to another section. An unknown section gives an
    // empty list and no error.
    EXPECT_EQ(m->profiles().values("386enh", "DEVICE", "SYSTEM.INI"),
              (std::vector<std::string>{"*vpicd", "oxalvxd.386", "c:\\vxd\\b.386"}));
    EXPECT_TRUE(m->profiles().values("None", "device", "SYSTEM.INI").empty());
}

// The default stands in only for a missing key or section. A key that is there but has no leading
// digits, such as "abc" or an empty value, gives 0 and not the default 5. The result is an
// unsigned 16-bit number, so -1 comes back as 0xFFFF whether it was read from the file or passed
// as the default.
TEST(Profile, IntegersParseLeadingDigitsAndFallBackToTheDefault) {
    TestMachine m("[S]\nA=42\nB=7x\nC=abc\nD=-1\nE=\n");
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 5, "SYSTEM.INI"), 42);
    EXPECT_EQ(GetPrivateProfileInt("S", "B", 5, "SYSTEM.INI"), 7);
    EXPECT_EQ(GetPrivateProfileInt("S", "C", 5, "SYSTEM.INI"), 0);
    EXPECT_EQ(GetPrivateProfileInt("S", "D", 5, "SYSTEM.INI"), 0xFFFF);
    EXPECT_EQ(GetPrivateProfileInt("S", "E", 5, "SYSTEM.INI"), 0);
    EXPECT_EQ(GetPrivateProfileInt("S", "F", -1, "SYSTEM.INI"), 0xFFFF);
    EXPECT_EQ(GetPrivateProfileInt("T", "A", 100, "SYSTEM.INI"), 100);
}

// Each step changes the file in a way that a different shortcut in the reader would miss, and
// reads at once to show that no earlier text is served.
TEST(Profile, AFileThatAnotherProgramChangedIsReadAfresh) {
    TestMachine m("[S]\nA=1\n");
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 0, "SYSTEM.INI"), 1);
    m.windir.write("SYSTEM.INI", Crlf("[S]\nA=22\n"));  // in place, longer
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 0, "SYSTEM.INI"), 22);
    // Another file of the same size renamed over it.
    m.windir.write("NEW.TMP", Crlf("[S]\nA=33\n"));
    std::filesystem::rename(m.windir.path() / "NEW.TMP", m.windir.path() / "SYSTEM.INI");
    // "A=22" and "A=33" make files of equal length, so the size alone could not reveal this
    // replacement.
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 0, "SYSTEM.INI"), 33);
    std::filesystem::remove(m.windir.path() / "SYSTEM.INI");
    // With the file gone the answer is the caller's default, 5, and not the 33 read before.
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 5, "SYSTEM.INI"), 5);
    // And after a write of its own.
    EXPECT_TRUE(WritePrivateProfileString("S", "A", "4", "SYSTEM.INI"));
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 0, "SYSTEM.INI"), 4);
    // A file found under another case gives way to one of the name itself when that comes.
    std::filesystem::remove(m.windir.path() / "SYSTEM.INI");
    m.windir.write("system.ini", Crlf("[S]\nA=6\n"));
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 0, "SYSTEM.INI"), 6);
    m.windir.write("SYSTEM.INI", Crlf("[S]\nA=7\n"));
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 0, "SYSTEM.INI"), 7);
    // Rewritten in place with the same size at once, within the file system's clock tick.
    m.windir.write("SYSTEM.INI", Crlf("[S]\nA=8\n"));
    // Neither the size nor, within one tick, the modification time has to differ here, so a reader
    // that compared only those would still answer 7.
    EXPECT_EQ(GetPrivateProfileInt("S", "A", 0, "SYSTEM.INI"), 8);
}

// The writes build on each other. Replacing x takes over the caller's spelling, X. The new key w
// goes after the section's last key and before the blank line, and y is then removed from between
// them. A new section is set off from the text above by a blank line.
TEST(Profile, WritesReplaceAddAndDeleteKeepingTheRestOfTheFile) {
    TestMachine m("; settings\n[A]\nx=1\ny=2\n\n[B]\nz=3\n");
    EXPECT_TRUE(WritePrivateProfileString("a", "X", "10", "SYSTEM.INI"));
    EXPECT_TRUE(WritePrivateProfileString("A", "w", "0", "SYSTEM.INI"));
    EXPECT_TRUE(WritePrivateProfileString("A", "y", nullptr, "SYSTEM.INI"));  // delete a key
    EXPECT_TRUE(WritePrivateProfileString("C", "k", "v", "SYSTEM.INI"));
    EXPECT_EQ(m.windir.read("SYSTEM.INI"),
              Crlf("; settings\n[A]\nX=10\nw=0\n\n[B]\nz=3\n\n[C]\nk=v\n"));
    // A null key removes the section's header, its keys and the blank line after them, so one
    // blank line is left between [A] and [C].
    EXPECT_TRUE(WritePrivateProfileString("B", nullptr, nullptr, "SYSTEM.INI"));      // a section
    // With everything null there is nothing to edit: the call succeeds and the text stays the
    // same.
    EXPECT_TRUE(WritePrivateProfileString(nullptr, nullptr, nullptr, "SYSTEM.INI"));  // flush
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), Crlf("; settings\n[A]\nX=10\nw=0\n\n[C]\nk=v\n"));
    EXPECT_TRUE(WriteProfileString("windows", "load", "clock.exe"));
    EXPECT_EQ(m.windir.read("WIN.INI"), Crlf("[windows]\nload=clock.exe\n"));
}

// Two of the refused paths begin with C:\WINDOWS and climb out of it through "..", so comparing
// the start of the path is not enough; the parent steps have to be worked out first. A relative
// path counts from the Windows directory, so a single ".." already leaves it.
TEST(Profile, FilesResolveInsideTheWindowsDirectoryOnly) {
    TestMachine m;
    char system[64];
    UINT n = GetSystemDirectory(system, sizeof system);
    EXPECT_STREQ(system, "C:\\WINDOWS\\SYSTEM");
    EXPECT_EQ(n, 17);
    std::string setup = std::string(system) + "\\SETUP.INF";
    EXPECT_TRUE(WritePrivateProfileString("Installable.Drivers", "K", "v", setup.c_str()));
    EXPECT_EQ(m.windir.read("SYSTEM/SETUP.INF"), Crlf("[Installable.Drivers]\nK=v\n"));
    // Paths that leave C:\WINDOWS are refused rather than written.
    for (const char* outside : {"C:\\AUTOEXEC.BAT", "D:\\X.INI", "C:\\WINDOWS\\..\\X.INI",
                                "..\\X.INI", "C:\\WINDOWS\\SYSTEM\\..\\..\\X.INI"})
        EXPECT_FALSE(WritePrivateProfileString("S", "K", "V", outside)) << outside;
}

// --- Writing: one line-ending rule, and every byte the write does not change stays ---

struct EditCase {
    // Also serves as the test's name in the suite, so it must be unique and made of letters and
    // digits only.
    const char* name;
    // The texts before and after are std::string because some hold zero bytes, at which a plain C
    // string would end.
    std::string before;
    const char* section;
    // Null removes the whole section; a null value with a key given removes that key alone.
    const char* key;
    const char* value;
    std::string after;
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

class ProfileEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(ProfileEdit, ChangesOnlyTheLinesItMustByteForByte) {
    const EditCase& c = GetParam();
    TestMachine m("");
    // The text does not go through Crlf, since the exact line ends are what each case is about.
    m.windir.write("SYSTEM.INI", c.before);
    EXPECT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, "SYSTEM.INI"));
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), c.after);
}

// The length must be given, because a string built from "\0" alone would be empty. Joining it in
// with + also keeps the text behind the zero, which one long literal would lose on conversion.
const std::string kNul("\0", 1);

// CR, LF and CR LF each end a line. If only LF did, the first case would be a single line and
// removing its first section would take [386Enh] too. A line added at the end of a file without a
// final line end passes that state on: "x=1" gains an end and the new "y=2" has none. Writing an
// equal value keeps even the blanks around it, and removing what is absent still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProfileEdit,
    ::testing::Values(
        EditCase{"LoneCrEndsALineSoTheFirstSectionGoesAlone",
                 "[OXALMID.DRV]\rSerialPort=1\r[386Enh]\rdevice=oxalvxd.386\r", "OXALMID.DRV",
                 nullptr, nullptr, "[386Enh]\rdevice=oxalvxd.386\r"},
        EditCase{"LoneCrKeyIsReplacedInItsLine", "[A]\rx=1\ry=2\r", "A", "x", "3",
                 "[A]\rx=3\ry=2\r"},
        EditCase{"MixedEndsStayAsTheyWere", "[A]\nx=1\r\ny=2\r[B]\nz=3\r\n", "A", "y", "4",
                 "[A]\nx=1\r\ny=4\r[B]\nz=3\r\n"},
        EditCase{"ANewKeyTakesItsNeighboursLineEnd", "[A]\nx=1\n\n[B]\r\nz=3\r\n", "A", "w", "0",
                 "[A]\nx=1\nw=0\n\n[B]\r\nz=3\r\n"},
        EditCase{"NulBytesOfOtherLinesStay",
                 "[boot]\r\nshell=prog" + kNul + "man.exe\r\n[S]\r\nk=1\r\n", "S", "k", "2",
                 "[boot]\r\nshell=prog" + kNul + "man.exe\r\n[S]\r\nk=2\r\n"},
        EditCase{"NoFinalLineEndIsAddedForANewKey", "[A]\r\nx=1", "A", "y", "2",
                 "[A]\r\nx=1\r\ny=2"},
        EditCase{"NoFinalLineEndIsAddedForANewSection", "[A]\nx=1", "B", "k", "v",
                 "[A]\nx=1\n\n[B]\nk=v"},
        EditCase{"DeletingTheLastKeyLeavesTheLineBefore", "[A]\r\nx=1\r\ny=2", "A", "y", nullptr,
                 "[A]\r\nx=1\r\n"},
        EditCase{"TheSameValueAgainChangesNothing", "[A]\nx = 1 \r\n", "A", "X", "1",
                 "[A]\nx = 1 \r\n"},
        EditCase{"DeletingWhatIsNotThereChangesNothing", "[A]\rx=1", "B", nullptr, nullptr,
                 "[A]\rx=1"},
        EditCase{"AByteOrderMarkBeforeTheFirstHeaderKeepsItAHeader", "\xEF\xBB\xBF[A]\r\nx=1\r\n",
                 "a", "x", "2", "\xEF\xBB\xBF[A]\r\nx=2\r\n"},
        EditCase{"AByteOrderMarkStaysWhenTheFirstSectionGoes", "\xEF\xBB\xBF[A]\r\nx=1\r\n[B]\r\n",
                 "A", nullptr, nullptr, "\xEF\xBB\xBF[B]\r\n"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(Profile, ValuesAreReadUpToAZeroByteAndLinesByTheOneRule) {
    TestMachine m("");
    m.windir.write("SYSTEM.INI",
                   "[boot]\rshell=prog" + kNul + "man.exe\r[386Enh]\ndevice=a\rdevice=b");
    char buffer[32];
    // The line on disk runs on to "man.exe", but the value stops at the zero byte, which leaves
    // the 4 characters of "prog".
    EXPECT_EQ(GetPrivateProfileString("boot", "shell", "", buffer, 32, "SYSTEM.INI"), 4);
    EXPECT_STREQ(buffer, "prog");
    EXPECT_EQ(m->profiles().values("386Enh", "device", "SYSTEM.INI"),
              (std::vector<std::string>{"a", "b"}));
    // A byte order mark in front of the first line is no part of it; elsewhere it is a byte.
    m.windir.write("SYSTEM.INI",
                   "\xEF\xBB\xBF[OXALMID.DRV]\r\nSerialPort=2\r\n\xEF\xBB\xBF[S]\r\nk=1");
    EXPECT_EQ(GetPrivateProfileInt("OXALMID.DRV", "SerialPort", -1, "SYSTEM.INI"), 2);
    // The mark before [S] is not at the start of the file, so that line is no header. There is
    // then no section S, and the default -1 comes back as 0xFFFF.
    EXPECT_EQ(GetPrivateProfileInt("S", "k", -1, "SYSTEM.INI"), 0xFFFF);
}

// --- Writing safely: in one rename, or not at all ---

namespace fs = std::filesystem;

// The order in which a directory is iterated is unspecified, so the names are sorted to compare
// with a fixed list.
std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void RemoveWriteBits(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

TEST(Profile, AWriteThatCannotBeMadeLeavesTheFileAndSaysWhy) {
    const std::string before = "[A]\r\nx=1\r\n";
    struct Case {
        const char* name;
        // Runs after the file has been written and before the profile call, so that only the call
        // under test meets the obstacle.
        std::function<void(TestMachine&)> inject;
        std::string reason;
    };
    // The new text, "[A]", "x=2" and two CR LF, is 10 bytes long, so a space of 6 runs out partway
    // through the writing.
    const std::vector<Case> cases = {
        {"read-only file", [](TestMachine& m) { RemoveWriteBits(m.windir.path() / "SYSTEM.INI"); },
         "the file is read-only"},
        {"unwritable directory", [](TestMachine& m) { RemoveWriteBits(m.windir.path()); },
         "cannot be written, so no temporary file can be made beside it"},
        {"full disk", [](TestMachine& m) { m->files().faults().spaceLeft = 6; },
         "writing failed: No space left on device"},
        {"failed flush", [](TestMachine& m) { m->files().faults().failFlushAt = 1; },
         "flushing it to the disk failed: Input/output error"},
    };
    for (const Case& c : cases) {
        TestMachine m("");
        m.windir.write("SYSTEM.INI", before);
        c.inject(m);
        EXPECT_FALSE(WritePrivateProfileString("A", "x", "2", "SYSTEM.INI")) << c.name;
        // Entries can be removed only from a writable directory, so the permission is given back
        // before the machine and its files go away.
        fs::permissions(m.windir.path(), fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(m.windir.read("SYSTEM.INI"), before) << c.name;
        // The exact list also proves that no temporary file stays behind after a failure.
        EXPECT_EQ(Names(m.windir.path()),
                  (std::vector<std::string>{"SYSTEM", "SYSTEM.INI", "WIN.INI"}))
            << c.name;
        ASSERT_EQ(m->files().failures().size(), 1u) << c.name;
        EXPECT_NE(m->files().failures()[0].reason.find(c.reason), std::string::npos)
            << c.name << ": " << m->files().failures()[0].reason;
        EXPECT_TRUE(m->files().changes().empty()) << c.name;
    }
}

// For a privileged user, who can give the new file away: another user's file keeps its owner
// and all of its mode, the set-group bit too, which a change of owner after the mode would clear.
TEST(Profile, AnotherUsersFileKeepsItsOwnerAndEveryModeBit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a privileged user";
    TestMachine m("");
    fs::path ini = m.windir.path() / "SYSTEM.INI";
    m.windir.write("SYSTEM.INI", "[A]\r\nx=1\r\n");
    ASSERT_EQ(::chown(ini.c_str(), 1000, 1000), 0);
    // The mode is set after the owner because chown clears the set-group bit of a group-executable
    // file, even for a privileged user.
    ASSERT_EQ(::chmod(ini.c_str(), 02775), 0);
    EXPECT_TRUE(WritePrivateProfileString("A", "x", "2", "SYSTEM.INI"));
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), "[A]\r\nx=2\r\n");
    struct stat now {};
    ASSERT_EQ(::stat(ini.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, 1000u);
    EXPECT_EQ(now.st_gid, 1000u);
    EXPECT_EQ(now.st_mode & 07777, 02775u);
}

TEST(Profile, TheNewTextTakesTheFilesPlaceItsModeAndALinksTarget) {
    TestMachine m("");
    fs::path target = m.windir.path() / "SYSTEM" / "REAL.INI";
    m.windir.write("SYSTEM/REAL.INI", "[A]\r\nx=1\r\n");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A link cannot be created under a name that exists. Its relative target is resolved from the
    // link's own directory.
    fs::remove(m.windir.path() / "SYSTEM.INI");
    fs::create_symlink("SYSTEM/REAL.INI", m.windir.path() / "SYSTEM.INI");
    struct stat old {};
    ::stat(target.c_str(), &old);
    EXPECT_TRUE(WritePrivateProfileString("A", "x", "2", "SYSTEM.INI"));
    // Renaming the new text onto the link's name would have replaced the link itself, so the write
    // has to follow it and replace REAL.INI.
    EXPECT_TRUE(fs::is_symlink(m.windir.path() / "SYSTEM.INI"));
    EXPECT_EQ(m.windir.read("SYSTEM/REAL.INI"), "[A]\r\nx=2\r\n");
    struct stat now {};
    ::stat(target.c_str(), &now);
    EXPECT_NE(now.st_ino, old.st_ino);  // replaced, not written over
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    // What changed is recorded as it was written.
    ASSERT_EQ(m->files().changes().size(), 1u);
    const FileChange& c = m->files().changes()[0];
    // The record names the file as the caller reached it, through the link, and not by the
    // target's path.
    EXPECT_EQ(c.file, "C:\\WINDOWS\\SYSTEM.INI");
    EXPECT_EQ(c.removed, (std::vector<std::string>{"x=1"}));
    EXPECT_EQ(c.added, (std::vector<std::string>{"x=2"}));
    EXPECT_EQ(c.key, "x");
    EXPECT_EQ(c.before, "1");
    EXPECT_EQ(c.after, "2");
    // A file that is not there is made anew, as the user's umask says.
    EXPECT_TRUE(WritePrivateProfileString("N", "k", "v", "NEW.INI"));
    EXPECT_EQ(m.windir.read("NEW.INI"), "[N]\r\nk=v\r\n");
    // A temporary file left beside the link's target would show up in this list.
    EXPECT_EQ(Names(m.windir.path() / "SYSTEM"), (std::vector<std::string>{"REAL.INI"}));
}

// Another process holds SYSTEM.INI (as an editor of another oxal does from reading to writing
// back) and puts a new text in its place: the write waits for it and edits that text.
TEST(Profile, AWriteWaitsForAnotherHolderAndEditsWhatItLeft) {
    TestMachine m("");
    m.windir.write("SYSTEM.INI", "[A]\r\nx=1\r\n");
    fs::path file = m.windir.path() / "SYSTEM.INI";
    int fd = ::open(file.c_str(), O_RDWR);
    // Zeroed, it covers the whole file from its start, and it leaves the process id 0, as this
    // kind of lock requires.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    // An open-file-description lock belongs to this open and not to the process, so it also holds
    // against opens made by the code under test. An ordinary record lock would not conflict within
    // one process.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fs::path temp = m.windir.path() / "other.tmp";
        std::ofstream(temp, std::ios::binary) << "[A]\r\nx=1\r\nfrom=other\r\n";
        // The rename comes before the close, so the lock is let go only once the new text is in
        // place. The lock was on the old file, so a writer that waited for it has to look the name
        // up again, or it would edit the text that was replaced.
        fs::rename(temp, file);
        ::close(fd);  // the lock goes with it
    });
    EXPECT_TRUE(WritePrivateProfileString("A", "y", "2", "SYSTEM.INI"));
    other.join();
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), "[A]\r\nx=1\r\nfrom=other\r\ny=2\r\n");

    // One that holds it for longer than the sharing patience: nothing is written.
    fd = ::open(file.c_str(), O_RDWR);
    // The name now leads to another file than the first open did, so it is opened and locked
    // afresh.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
    m->files().setSharingPatience(std::chrono::milliseconds(50));
    EXPECT_FALSE(WritePrivateProfileString("A", "y", "3", "SYSTEM.INI"));
    EXPECT_EQ(m->files().failures().back().reason, "another program has it open");
    ::close(fd);
    EXPECT_EQ(m.windir.read("SYSTEM.INI"), "[A]\r\nx=1\r\nfrom=other\r\ny=2\r\n");
}

// The 0x18000 bytes take two selectors: a full segment of 0x10000 and one of 0x8000.
TEST(Memory, HugeBlocksStepTheirSelectorByAhIncrEvery64K) {
    TestMachine m;
    HGLOBAL h = GlobalAlloc(GHND, 0x18000);
    ASSERT_NE(h, 0);
    FARPTR p = GlobalLock(h);
    // The offset must be 0 for p + 0xFFFF to be the segment's last byte without carrying into the
    // selector.
    EXPECT_EQ(OffsetOf(p), 0);
    auto& mem = m->memory();
    uint8_t* last = static_cast<uint8_t*>(MapFarPointer(p + 0xFFFF, 1));
    FARPTR next = MakeFarPointer(static_cast<uint16_t>(SelectorOf(p) + GetAhIncr()), 0);
    uint8_t* after = static_cast<uint8_t*>(MapFarPointer(next, 1));
    EXPECT_EQ(after, last + 1);  // one block, tiled by selectors 8 apart
    // Offset 0x7FFF in the second segment is byte 0x17FFF of the block, its last.
    EXPECT_EQ(mem.map(next + 0x7FFF, 1), after + 0x7FFF);
    EXPECT_EQ(mem.map(next + 0x8000, 1), nullptr);  // past the block's end
    EXPECT_EQ(mem.map(p + 0xFFFF, 2), nullptr);     // a far pointer never crosses its segment
    EXPECT_EQ(*after, 0);                           // zero-filled
    EXPECT_EQ(GlobalSize(h), 0x18000u);
    // GlobalFree answers 0 on success and the handle itself on failure.
    EXPECT_EQ(GlobalFree(h), 0);
    EXPECT_EQ(mem.map(p, 1), nullptr);
    EXPECT_EQ(GlobalFree(h), h);  // freed twice: refused
    // Counts from this call and strikes once: the first allocation succeeds, the second fails and
    // the third succeeds again.
    mem.failAllocation(2);
    EXPECT_NE(GlobalAlloc(GHND, 16), 0);
    EXPECT_EQ(GlobalAlloc(GHND, 16), 0);
    EXPECT_NE(GlobalAlloc(GHND, 16), 0);
}

}  // namespace
}  // namespace oxal::testing
