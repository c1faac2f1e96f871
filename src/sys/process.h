#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sys/unique_fd.h"

namespace vesk::sys {

// Why a child program could not be run to its end; message() is the text callers log.
class ProcessError {
public:
    enum class Kind { NotFound, SpawnFailed, TimedOut, Io };

    static ProcessError not_found(std::string program);
    static ProcessError spawn_failed(std::string program, int error_number);
    static ProcessError timed_out(std::string program, std::chrono::milliseconds limit);
    static ProcessError io(std::string program, int error_number);

    Kind kind() const { return kind_; }
    // The system error behind it (ENOENT for NotFound); 0 for TimedOut.
    int error_number() const { return error_number_; }
    std::string message() const;

private:
    ProcessError(Kind kind, std::string program, int error_number, std::chrono::milliseconds limit)
        : kind_(kind), program_(std::move(program)), error_number_(error_number), limit_(limit) {}

    Kind kind_;
    std::string program_;
    int error_number_ = 0;
    std::chrono::milliseconds limit_{0};
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    int code = -1;   // -1 when ended by a signal
    int signal = 0;  // 0 when it exited
    bool success() const { return signal == 0 && code == 0; }
};

struct ProcessOptions {
    // Directories searched for a program name without a slash, as in PATH; unset means the
    // process's own PATH.
    std::optional<std::string> search_path;
    bool capture_stdout = true;   // else standard output goes to /dev/null
    bool capture_stderr = false;  // else standard error goes to /dev/null
    bool pipe_stdin = false;      // else standard input reads /dev/null
    // For run_process: stop reading when the program itself exits, keeping what it wrote by
    // then. A daemon it leaves behind may hold the pipes open for as long as it runs.
    bool stop_reading_at_exit = false;
    // For run_process: written to the program's standard input, which is then closed.
    std::optional<std::string> input;
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_text;  // raw bytes as written, at most the caller's limit
    std::string stderr_text;  // the same, when standard error is captured
};

// One child program, started from an argument vector (never through a shell), in a process
// group of its own, with default signal dispositions and no descriptor of ours but the pipes
// asked for. The destructor kills the group and reaps the
// child unless leave_running() was called. Blocking calls: use them from the blocking pool.
// Not thread-safe; movable.
class ChildProcess {
public:
    static tl::expected<ChildProcess, ProcessError> spawn(std::span<const std::string> argv,
                                                          const ProcessOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    const std::string& program() const { return program_; }
    // The write end of the child's standard input, when asked for; reset() it to send EOF.
    UniqueFd& stdin_pipe() { return stdin_; }
    // The read end of the child's standard output, when captured.
    UniqueFd& stdout_pipe() { return stdout_; }
    // The read end of the child's standard error, when captured.
    UniqueFd& stderr_pipe() { return stderr_; }

    // Waits up to `limit` for the child to end and reaps it; nullopt while it still runs.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    // Ends the child's process group with SIGKILL and reaps the child.
    void kill();
    // Lets the child outlive this object (a daemon the node leaves in place).
    void leave_running() { detached_ = true; }

private:
    friend tl::expected<ProcessOutput, ProcessError> run_process(std::span<const std::string>,
                                                                 std::chrono::milliseconds,
                                                                 const ProcessOptions&,
                                                                 std::size_t);

    ChildProcess() = default;
    void reset();

    pid_t pid_ = -1;
    std::string program_;
    UniqueFd pidfd_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::optional<ExitStatus> status_;
    bool detached_ = false;
};

// Runs `argv` to its end and returns its exit status and the outputs it captures, both read
// as they come so that neither pipe fills and stalls the child. A child that has not closed
// its outputs and exited within `time_limit` is killed (with its process group), reaped, and
// reported as TimedOut. Of each output, bytes beyond `max_output` are read and dropped.
// Blocking: call it from the blocking pool. Thread-safe.
tl::expected<ProcessOutput, ProcessError> run_process(std::span<const std::string> argv,
                                                      std::chrono::milliseconds time_limit,
                                                      const ProcessOptions& options = {},
                                                      std::size_t max_output = 1 << 20);

// The first executable regular file named `name` in the ':'-separated directories of
// `search_path`; nullopt when there is none.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

}  // namespace vesk::sys
