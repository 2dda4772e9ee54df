// KERNEL's file handles on the real files of a booted machine: what a handle writes reaches the
// file only whole, at the close; a failure leaves the file as it was; sharing modes hold
// against other processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/testing.h"
#include "setup/ini.h"
#include "win16file.h"

namespace oxal::testing {
namespace {

namespace fs = std::filesystem;

TEST(DosFiles, WhatAHandleWritesReplacesTheFileAtTheClose) {
    TestMachine m;
    m.windir.write("TEST.INI", "abc\r\nkeep\r\n");
    OFSTRUCT of;
    HFILE f = OpenFile("TEST.INI", &of, OF_READWRITE | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(f, HFILE_ERROR);
    EXPECT_EQ(_lwrite(f, "xyz", 3), 3);
    char back[4] = {};
    EXPECT_EQ(_llseek(f, 0, SEEK_FROM_START), 0);
    EXPECT_EQ(_lread(f, back, 3), 3);
    EXPECT_STREQ(back, "xyz");                                // the handle reads what it wrote
    EXPECT_EQ(m.windir.read("TEST.INI"), "abc\r\nkeep\r\n");  // the file is as it was
    EXPECT_EQ(_lclose(f), 0);
    EXPECT_EQ(m.windir.read("TEST.INI"), "xyz\r\nkeep\r\n");
    ASSERT_EQ(m->files().changes().size(), 1u);
    EXPECT_EQ(m->files().changes()[0].removed, (std::vector<std::string>{"abc"}));
    EXPECT_EQ(m->files().changes()[0].added, (std::vector<std::string>{"xyz"}));

    // Created anew: empty from the open on, in the directory's own name.
    f = OpenFile("NEW.INI", &of, OF_CREATE | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(f, HFILE_ERROR);
    EXPECT_FALSE(fs::exists(m.windir.path() / "NEW.INI"));
    EXPECT_EQ(_lclose(f), 0);
    EXPECT_EQ(m.windir.read("NEW.INI"), "");
}

// A sparse file of 4 GB and a few bytes: its end is refused rather than wrapped to those few
// bytes, and the INI editor, which sizes the file so, leaves it alone.
TEST(DosFiles, APositionALongCannotHoldIsRefused) {
    TestMachine m;
    const auto size = uintmax_t{4} << 30 | 40;
    m.windir.write("HUGE.INI", "[386Enh]\r\ndevice=oxalvxd.386\r\n");
    fs::resize_file(m.windir.path() / "HUGE.INI", size);
    OFSTRUCT of;
    HFILE f = OpenFile("HUGE.INI", &of, OF_READ | OF_SHARE_DENY_WRITE);
    ASSERT_NE(f, HFILE_ERROR);
    EXPECT_EQ(_llseek(f, 0, SEEK_FROM_END), HFILE_ERROR);
    EXPECT_EQ(_llseek(f, 0x7FFFFFFF, SEEK_FROM_START), 0x7FFFFFFF);
    EXPECT_EQ(_llseek(f, 1, 1), HFILE_ERROR);
    EXPECT_EQ(_lclose(f), 0);
    EXPECT_EQ(IniRemoveEntries("HUGE.INI", "386Enh", "device", "oxalvxd.386", 0), 0);
    EXPECT_EQ(fs::file_size(m.windir.path() / "HUGE.INI"), size);
    EXPECT_TRUE(m->files().changes().empty());
}

// A program that takes no lock and puts its own file in the place of one a handle is writing,
// or writes into the file where it stands: the close keeps that program's text and says it
// failed.
TEST(DosFiles, AFileAnotherProgramPutInPlaceMeanwhileIsKept) {
    const fs::path other = "OTHER.TMP";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string theirs;
    };
    const std::vector<Case> cases = {
        {"renamed over it",
         [&](const fs::path& file) {
             std::ofstream(file.parent_path() / other, std::ios::binary) << "theirs\r\n";
             fs::rename(file.parent_path() / other, file);
         },
         "theirs\r\n"},
        {"appended to in place",
         [](const fs::path& file) {
             std::ofstream(file, std::ios::binary | std::ios::app) << "theirs\r\n";
         },
         "old\r\ntheirs\r\n"},
    };
    for (const Case& c : cases) {
        TestMachine m;
        m.windir.write("TEST.INI", "old\r\n");
        OFSTRUCT of;
        HFILE f = OpenFile("TEST.INI", &of, OF_READWRITE | OF_SHARE_EXCLUSIVE);
        ASSERT_NE(f, HFILE_ERROR) << c.name;
        EXPECT_EQ(_lwrite(f, "mine", 4), 4) << c.name;
        c.change(m.windir.path() / "TEST.INI");
        EXPECT_EQ(_lclose(f), HFILE_ERROR) << c.name;
        EXPECT_EQ(m.windir.read("TEST.INI"), c.theirs) << c.name;
        EXPECT_TRUE(m->files().changes().empty()) << c.name;
        ASSERT_EQ(m->files().failures().size(), 1u) << c.name;
        EXPECT_EQ(m->files().failures()[0].reason,
                  "another program changed, replaced or removed it meanwhile, and its text is kept")
            << c.name;
    }
}

TEST(DosFiles, AFailedWriteOrFlushKeepsTheFileAndTheCloseSaysSo) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> inject;
    };
    const std::vector<Case> cases = {
        {"short write", [](Machine& m) { m.dosFiles().shortWrite(2); }},
        {"full disk", [](Machine& m) { m.files().faults().spaceLeft = 12; }},
        {"failed flush", [](Machine& m) { m.files().faults().failFlushAt = 1; }},
    };
    for (const Case& c : cases) {
        TestMachine m;
        m.windir.write("TEST.INI", "old text\r\n");
        c.inject(*m);
        OFSTRUCT of;
        HFILE f = OpenFile("TEST.INI", &of, OF_CREATE | OF_SHARE_EXCLUSIVE);
        ASSERT_NE(f, HFILE_ERROR) << c.name;
        _lwrite(f, "a new text\r\n", 12);
        _lwrite(f, "more\r\n", 6);
        EXPECT_EQ(_lclose(f), HFILE_ERROR) << c.name;
        EXPECT_EQ(m.windir.read("TEST.INI"), "old text\r\n") << c.name;
        EXPECT_EQ(m->files().failures().size(), 1u) << c.name;
        EXPECT_TRUE(m->files().changes().empty()) << c.name;
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m.windir.path())) ++entries;
        EXPECT_EQ(entries, 4u) << c.name;  // SYSTEM, SYSTEM.INI, TEST.INI, WIN.INI
    }
}

TEST(DosFiles, AReadOnlyFileIsNeitherOpenedForWritingNorCreatedAnew) {
    TestMachine m;
    m.windir.write("TEST.INI", "k=1\r\n");
    fs::permissions(m.windir.path() / "TEST.INI", fs::perms::owner_read | fs::perms::group_read);
    OFSTRUCT of;
    for (UINT style : {OF_READWRITE, OF_WRITE, OF_CREATE}) {
        EXPECT_EQ(OpenFile("TEST.INI", &of, style | OF_SHARE_EXCLUSIVE), HFILE_ERROR) << style;
        EXPECT_EQ(of.nErrCode, win16::kDosAccessDenied);
    }
    HFILE f = OpenFile("TEST.INI", &of, OF_READ | OF_SHARE_DENY_WRITE);
    EXPECT_NE(f, HFILE_ERROR);
    _lclose(f);
    EXPECT_EQ(m.windir.read("TEST.INI"), "k=1\r\n");
    EXPECT_EQ(m->files().failures().back().reason, "the file is read-only");
}

// A second process holds the file open for reading with deny-write: this one may read it too,
// but not write it until that one is gone.
TEST(DosFiles, SharingModesHoldAgainstAnotherProcess) {
    TestMachine m;
    m.windir.write("TEST.INI", "k=1\r\n");
    m->files().setSharingPatience(std::chrono::milliseconds(50));
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OFSTRUCT of;
        HFILE f = OpenFile("TEST.INI", &of, OF_READ | OF_SHARE_DENY_WRITE);
        char c = f == HFILE_ERROR ? 'n' : 'y';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &c, 1);
        n = ::read(done[0], &c, 1);
        _exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    OFSTRUCT of;
    EXPECT_EQ(OpenFile("TEST.INI", &of, OF_READWRITE | OF_SHARE_EXCLUSIVE), HFILE_ERROR);
    EXPECT_EQ(of.nErrCode, win16::kDosSharingViolation);
    HFILE reader = OpenFile("TEST.INI", &of, OF_READ | OF_SHARE_DENY_WRITE);
    EXPECT_NE(reader, HFILE_ERROR);
    _lclose(reader);
    char c = 'x';
    ASSERT_EQ(::write(done[1], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    HFILE writer = OpenFile("TEST.INI", &of, OF_READWRITE | OF_SHARE_EXCLUSIVE);
    EXPECT_NE(writer, HFILE_ERROR);
    _lclose(writer);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace oxal::testing
