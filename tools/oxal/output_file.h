// The files a run writes. Each is written to a temporary file beside its target and renamed over
// the target only when the whole run has succeeded, so a failure, a signal or a later option
// that turns out bad leaves every target exactly as it was. "-" is standard output: its bytes
// are kept in a temporary file too and copied out at the end.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace oxal {

class OutputFiles {
public:
    OutputFiles() = default;
    ~OutputFiles();  // discards whatever was not committed
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;

    // Makes the temporary file for `target`, named for the messages by `option`
    // ("--wire-log"). On success `writeTo` is where the run writes and the answer is empty;
    // otherwise the answer is the one-line error ("--wire-log x/y.log: No such file or
    // directory") and nothing was made. A target that is a device or a pipe (/dev/null) is
    // written directly: there is nothing there to keep.
    std::string add(const std::string& option, const std::string& target,
                    std::filesystem::path& writeTo);

    // Whether some output goes to standard output.
    bool usesStandardOutput() const;

    // Puts every output in place: renames each temporary file over its target, copies the
    // standard output's one out. Answers the first error, or empty.
    std::string commit();
    // How many outputs the last commit put in place, and of how many.
    size_t placed() const { return placed_; }
    size_t committed() const { return committed_; }
    // Removes the temporary files; the targets stay as they were.
    void discard();

    // `text` with every temporary file's name replaced by its target's, for messages that name
    // the file a run wrote.
    std::string explain(std::string text) const;

private:
    struct Output {
        std::string option;
        std::string target;               // as the user gave it
        std::filesystem::path final;      // the file renamed over (a link followed)
        std::filesystem::path temporary;  // empty: written directly
        bool standardOutput = false;
    };
    std::vector<Output> outputs_;
    size_t placed_ = 0, committed_ = 0;
};

// Redirects what the command prints to standard error, keeping the real standard output for
// an output file named "-". Answers the descriptor of the kept standard output; the first call
// does the redirection, later calls answer the same descriptor.
int KeepStandardOutputForData();

}  // namespace oxal
