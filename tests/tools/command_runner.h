// Running the oxal binary (or another program) as a user runs it, for the command's tests, and
// reading a MIDI file back with an independent reader when the machine has one.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "smf.h"
#include "support/testing.h"

extern char** environ;

namespace oxal::testing {

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

inline std::string FileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p.string();
}

// Runs a program (looked up in PATH when the name has no slash) with these arguments, no
// shell, standard output and error to files in `scratch`.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& scratch) {
    std::filesystem::path out = scratch / "run.stdout", err = scratch / "run.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    RunResult r{-1, "", ""};
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = FileText(out);
    r.err = FileText(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

inline RunResult RunOxal(const std::vector<std::string>& args,
                         const std::filesystem::path& scratch) {
    return RunProgram(OXAL_BINARY, args, scratch);
}

// A scratch folder. win() names a windows directory in it that the command makes at first use,
// as it makes the user's: COM1, and OXALVXD loaded in enhanced mode.
struct CommandScratch {
    CommandScratch() {
        dir = holder.path() / "scratch";
        std::filesystem::create_directories(dir);
    }
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
    std::string win() const { return (holder.path() / "windows").string(); }
    WindowsDirectory holder;
    std::filesystem::path dir;
};

// The text of a top-level or nested JSON member's value up to the next comma or brace.
inline std::string JsonMember(const std::string& json, const std::string& name) {
    size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return "<none>";
    at += name.size() + 3;
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

// The Python interpreter that has mido, Debian's python3-mido (the one in PATH may be another
// installation): empty when the machine has none.
inline std::string MidoPython(const std::filesystem::path& scratch) {
    static std::string found = [&] {
        for (const char* python : {"/usr/bin/python3", "python3"})
            if (RunProgram(python, {"-c", "import mido"}, scratch).status == 0) return python;
        return "";
    }();
    return found;
}

// Reads a MIDI file with mido and checks that it holds what our own reader finds in it: the
// same messages, in order, at the same times to within a millisecond. Does nothing on a machine
// without mido (the test that relies on it says so and skips).
inline void ExpectMidoReadsTheSame(const std::filesystem::path& file,
                                   const std::filesystem::path& scratch) {
    std::string python = MidoPython(scratch);
    if (python.empty()) return;
    SCOPED_TRACE("mido reading " + file.string());
    const char* script =
        "import sys, mido\n"
        "t = 0.0\n"
        "for m in mido.MidiFile(sys.argv[1]):\n"
        "    t += m.time\n"
        "    if not m.is_meta: print('%.6f %s' % (t * 1000, m.hex()))\n";
    RunResult r = RunProgram(python, {"-c", script, file.string()}, scratch);
    ASSERT_EQ(r.status, 0) << r.err;
    smf::ReadResult ours = smf::Load(file);
    ASSERT_TRUE(ours.song) << ours.error;
    std::istringstream lines(r.out);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, ours.song->events.size()) << line;
        const smf::Event& e = ours.song->events[i++];
        auto d = ours.song->data(e);
        std::vector<uint8_t> bytes(d.begin(), d.end());
        if (e.kind != smf::Kind::Short) {
            // mido holds every SysEx or escape as F0, its data bytes, F7.
            if (!bytes.empty() && bytes.front() == 0xF0) bytes.erase(bytes.begin());
            if (!bytes.empty() && bytes.back() == 0xF7) bytes.pop_back();
            bytes.insert(bytes.begin(), 0xF0);
            bytes.push_back(0xF7);
        }
        std::string hex;
        char b[4];
        for (uint8_t v : bytes) {
            std::snprintf(b, sizeof b, "%s%02X", hex.empty() ? "" : " ", v);
            hex += b;
        }
        size_t space = line.find(' ');
        EXPECT_EQ(line.substr(space + 1), hex) << "event " << i - 1;
        EXPECT_NEAR(std::stod(line.substr(0, space)), static_cast<double>(e.time) / 1e6, 1.0)
            << "event " << i - 1;
    }
    EXPECT_EQ(i, ours.song->events.size());
}

}  // namespace oxal::testing
