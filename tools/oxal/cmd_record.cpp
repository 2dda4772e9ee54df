// oxal record --wire-in FILE: raw bytes arrive on the line at line rate; what the input client
// receives is printed and saved as a standard MIDI file.
#include <cstdio>
#include <fstream>
#include <memory>

#include "commands.h"
#include "options.h"
#include "report.h"
#include "session.h"
#include "smf.h"

namespace oxal::cli {

namespace {

struct RecordArguments {
    MachineArguments machine;
    std::string wireIn, out, wireLog, trace;
    bool print = false;
};

const char* Kind(UINT message) {
    return message == MIM_DATA ? "DATA" : message == MIM_LONGDATA ? "LONG" : "ERROR";
}

void PrintMessage(const run::Received& r) {
    std::printf("%8u ms  %-5s", r.stamp, Kind(r.message));
    size_t shown = std::min<size_t>(r.bytes.size(), 32);
    for (size_t i = 0; i < shown; ++i) std::printf(" %02X", r.bytes[i]);
    if (shown < r.bytes.size()) std::printf(" ... (%zu bytes)", r.bytes.size());
    std::printf("\n");
}

// Reads the raw bytes to feed; answers an error text, or empty.
std::string ReadWire(const std::string& path, std::vector<uint8_t>& bytes) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return "no such file";
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return "cannot read: " + ec.message();
    if (size == 0) return "empty file: no bytes to send";
    if (size > smf::kMaxFileBytes)
        return "too large: " + std::to_string(size) + " bytes, the limit is " +
               std::to_string(smf::kMaxFileBytes) + " (8 MiB)";
    std::ifstream in(path, std::ios::binary);
    bytes.resize(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return "cannot read the file";
    return "";
}

int RunRecord(const RecordArguments& a) {
    std::vector<uint8_t> wire;
    std::string e = ReadWire(a.wireIn, wire);
    if (!e.empty()) {
        Complain(a.wireIn + ": " + e);
        return 2;
    }
    run::Settings settings;
    if (!CheckMachineArguments(a.machine, settings)) return 2;
    settings.farEnd = run::FarEnd::Null;
    settings.output = false;
    settings.wireLog = a.wireLog;
    settings.trace = a.trace;
    if (!a.machine.quiet && !a.machine.json) settings.progressLabel = "oxal record " + a.wireIn;

    std::ofstream out;
    if (!a.out.empty()) {
        out.open(a.out, std::ios::binary | std::ios::trunc);
        if (!out) {
            Complain("--out " + a.out + ": cannot create the file");
            return 2;
        }
    }
    std::string error;
    bool badInput = false;
    auto session = run::Session::Start(settings, error, badInput);
    if (!session) {
        if (!a.out.empty()) {
            out.close();
            std::filesystem::remove(a.out);
        }
        Complain(error);
        return badInput ? 2 : 1;
    }
    session->feed(wire);
    std::string finishError = session->finish();
    std::vector<run::Received> messages = session->messages();
    run::Figures f = session->figures();
    size_t written = 0;
    if (!a.out.empty()) {
        std::vector<smf::Recorded> recorded;
        for (const run::Received& r : messages)
            if (r.message != MIM_ERROR)
                recorded.push_back({r.stamp, r.bytes, r.message == MIM_LONGDATA});
        written = recorded.size();
        std::vector<uint8_t> bytes = smf::WriteFormat0(recorded);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out && finishError.empty()) finishError = "--out " + a.out + ": cannot write";
    }
    if (a.machine.json) {
        std::printf(
            "{\"command\":\"record\",\"wire_in\":%s,\"mode\":\"%s\",\"port\":%d,"
            "\"baud\":%u,\"wire_rx\":%llu,\"messages_in\":%llu,\"bytes_in\":%llu,"
            "\"errors_in\":%llu,\"bytes_lost\":%llu,\"overruns\":%llu",
            Json(a.wireIn).c_str(), ModeName(settings.mode), session->comPort(), session->baud(),
            static_cast<unsigned long long>(f.wireRx),
            static_cast<unsigned long long>(f.messagesIn),
            static_cast<unsigned long long>(f.bytesIn), static_cast<unsigned long long>(f.errorsIn),
            static_cast<unsigned long long>(f.bytesLost),
            static_cast<unsigned long long>(f.overruns));
        if (!a.out.empty()) std::printf(",\"out\":%s,\"events\":%zu", Json(a.out).c_str(), written);
        if (a.print) {
            std::printf(",\"messages\":[");
            for (size_t i = 0; i < messages.size(); ++i) {
                const run::Received& r = messages[i];
                std::printf("%s{\"ms\":%u,\"kind\":\"%s\",\"bytes\":\"", i ? "," : "", r.stamp,
                            Kind(r.message));
                for (size_t k = 0; k < r.bytes.size(); ++k)
                    std::printf("%s%02X", k ? " " : "", r.bytes[k]);
                std::printf("\"}");
            }
            std::printf("]");
        }
        std::printf("}\n");
    } else {
        if (a.print)
            for (const run::Received& r : messages) PrintMessage(r);
        std::printf(
            "received   %llu messages, %llu bytes, %llu errors; %llu of %llu bytes on the "
            "line lost\n",
            static_cast<unsigned long long>(f.messagesIn),
            static_cast<unsigned long long>(f.bytesIn), static_cast<unsigned long long>(f.errorsIn),
            static_cast<unsigned long long>(f.bytesLost),
            static_cast<unsigned long long>(f.wireRx));
        std::printf("line       COM%d at %u baud, Windows 3.1 in %s mode, %s\n", session->comPort(),
                    session->baud(), ModeName(settings.mode), Seconds(f.playTime).c_str());
        if (!a.out.empty()) std::printf("wrote      %s (%zu events)\n", a.out.c_str(), written);
    }
    if (!finishError.empty()) {
        Complain(finishError);
        return 1;
    }
    return 0;
}

}  // namespace

void RegisterRecord(CLI::App& app, Context& context) {
    auto a = std::make_shared<RecordArguments>();
    CLI::App* cmd = app.add_subcommand(
        "record", "Feed raw bytes into the input device at line rate and save what it received");
    cmd->add_option("--wire-in", a->wireIn, "Raw bytes that arrive on the line")->required();
    cmd->add_option("--out", a->out, "Save what was received as a standard MIDI file (format 0)");
    cmd->add_flag("--print", a->print, "Print every message received, with its time stamp");
    AddMachineOptions(cmd, a->machine, "enhanced");
    cmd->add_option("--wire-log", a->wireLog,
                    "Write every byte on the line with its time and direction to FILE");
    cmd->add_option("--trace", a->trace,
                    "Write a value change dump (VCD) of TX, RX, the IRQ line, OUT2 and the "
                    "interrupt flag to FILE");
    cmd->callback([a, &context] { context.exitCode = RunRecord(*a); });
}

}  // namespace oxal::cli
