#pragma once
// The one child-process helper: every external program (the core, the system
// proxy tools, process listing, 7-Zip, the update script) starts through it.
// Arguments are always an array; nothing goes through a shell.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace utils {

// How a child ended. text() reads like "exit status 2" or "signal: killed".
struct ExitStatus {
    bool exited = false;  // ended through exit(); else by a signal
    int code = 0;         // exit code, or the signal number
    bool success() const { return exited && code == 0; }
    std::string text() const;
};

enum class Output {
    Inherit,   // the child shares our standard output and error
    Merged,    // one pipe carries both, read with readOutput()
    Separate,  // two pipes: readOutput() and readError()
    Discard,   // to the null device
};

struct ProcessOptions {
    std::string program;            // a path; bare names are looked up on PATH
    std::vector<std::string> args;  // after the program name
    Output output = Output::Merged;
    bool hideWindow = true;                   // Windows: hidden, CREATE_NO_WINDOW
    std::map<std::string, std::string> env;   // added to (or replacing in) the inherited environment
    std::string workDir;                      // empty: inherited
    bool detached = false;                    // own session; not killed with us, nobody waits
    // Standard input is a pipe whose writing end we hold (a lifeline: the child
    // sees end-of-file when we close it or die). Otherwise the null device.
    bool inputPipe = false;
    // The child leads a process group of its own; kill() and terminate() reach
    // the whole group, so a helper it started cannot keep its pipes open.
    // When the leader ends, whatever is left of its group is killed with it.
    bool ownGroup = false;
};

class Process {
public:
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    static Result<std::unique_ptr<Process>> start(const ProcessOptions& opts);

    long pid() const { return pid_; }

    // Blocking reads from the output pipes; 0 at end of stream, -1 on error.
    long readOutput(char* buf, size_t n);
    long readError(char* buf, size_t n);
    // Closes our reading ends (the child then gets SIGPIPE / EOF on writes).
    void closeOutput();
    // Blocked and later reads return 0 at once, whoever holds the pipe's other end.
    void stopReading();
    // Closes the writing end of the child's standard input (inputPipe),
    // writing farewell into it first (a few bytes; never waits for a reader).
    void closeInput(std::string_view farewell = {});

    // Kills the child (SIGKILL / TerminateProcess); harmless once it has ended.
    // With ownGroup the signal goes to the child's whole process group.
    Status kill();
    // Asks the child to end (SIGTERM); Windows: same as kill().
    Status terminate();

    // Blocks until the child ends; may be called from one thread while
    // another calls kill(). Later calls return the recorded status.
    ExitStatus wait();
    // The status when the child has ended and been waited for, else nothing.
    std::optional<ExitStatus> exitStatus() const;

private:
    Process() = default;
    Status sendSignal(int sig);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    long pid_ = -1;
};

// Searches the directories of PATH for an executable file of that name.
// The current folder counts only when PATH names it explicitly as an
// absolute path. A name holding a separator is checked as it is.
Result<std::string> LookPath(const std::string& name);

struct RunOutput {
    ExitStatus status;
    std::string output;  // standard output and error together
};

// Runs a program to its end, collecting merged output. Fails only when the
// program cannot be started; cancelling ctx kills it (and whatever it started
// in its process group) and returns what was collected so far.
Result<RunOutput> RunCollect(const std::string& program, const std::vector<std::string>& args,
                             const Context& ctx = Context::background());

}  // namespace utils
