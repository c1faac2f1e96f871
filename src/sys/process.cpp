/*
 * Starts child programs, feeds and captures them through pipes, and ends them when a time limit
 * passes. run_process drives the whole sequence: it spawns the child, moves input and output in
 * one poll loop, then waits for the exit status. A ChildProcess owns the pid until it has a
 * status; dropping one that is neither finished nor detached kills and reaps it, so early error
 * returns need no cleanup of their own. Limits are turned into a steady-clock deadline once, and
 * each later wait is computed from what is left of it.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::sys {

namespace {

using Clock = std::chrono::steady_clock;

// Used only when PATH is not set at all. A PATH that is set but empty is taken as it is, and
// find_program then finds nothing.
constexpr std::string_view default_search_path =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Turns a waitpid status into either a code or a signal: exit(3) gives {3, 0}, a death by signal 9
// gives {-1, 9}. The waits here do not ask for stopped children, so these two cases are enough.
ExitStatus decode_status(int raw) {
    if (WIFSIGNALED(raw)) return ExitStatus{-1, WTERMSIG(raw)};
    return ExitStatus{WEXITSTATUS(raw), 0};
}

// Milliseconds left for poll, rounded down, so less than one millisecond counts as expired. The
// cap of 60'000 keeps the value within int; a loop that recomputes it on each turn just waits
// again.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), 60'000));
}

// Owns posix_spawn's two helper objects for one spawn.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would make two destructors destroy the same spawn objects.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// One captured output of a child: its pipe, and what has been kept of it.
struct Capture {
    // Both are references: resetting `pipe` at end of file closes the ChildProcess's own
    // descriptor, which is how the loop in run_process sees that this output is done.
    UniqueFd& pipe;
    std::string& text;
};

// Reads once from a pipe that poll found ready, keeping at most `limit` bytes, and closes it
// at end of file. 0, or the errno of a failed read.
int read_ready(Capture& capture, std::size_t limit) {
    char buffer[16384];
    ssize_t n;
    do {
        n = ::read(capture.pipe.get(), buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) {
        capture.pipe.reset();
        return 0;
    }
    // Bytes over the limit are read and dropped, so the child does not stall on a full pipe. With
    // limit 10, 8 bytes kept and 5 just read, room is 2: two are appended and three are lost.
    auto room = limit - std::min(limit, capture.text.size());
    capture.text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return 0;
}

// Takes what is waiting in the pipe now, never waiting for more: whoever still holds its
// other end may write later or never. Stops at `limit`, since a holder writing without pause
// would keep it busy.
int drain_waiting(Capture& capture, std::size_t limit) {
    while (capture.pipe && capture.text.size() < limit) {
        pollfd entry{capture.pipe.get(), POLLIN, 0};
        int ready = ::poll(&entry, 1, 0);
        // An interrupted poll says nothing about the pipe, so it is asked again; only a real 0
        // means that nothing is waiting.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return 0;
        if (int error = read_ready(capture, limit); error != 0) return error;
    }
    return 0;
}

// Writes what the pipe takes now. A reader that has gone gives EPIPE, never a SIGPIPE that
// would end a process that does not ignore it.
ssize_t write_without_sigpipe(int fd, std::string_view data) {
    // The SIGPIPE of a failed write goes to the writing thread, so blocking it in this thread
    // alone is enough to hold it back as pending.
    sigset_t pipe_signal, earlier;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &earlier);
    ssize_t n = ::write(fd, data.data(), data.size());
    const int error = errno;
    // The pending signal must be taken before the old mask returns, or it would be delivered at
    // that moment. The zero timeout keeps this from waiting when no signal is pending, as when
    // SIGPIPE is ignored.
    if (n < 0 && error == EPIPE) {
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &earlier, nullptr);
    // Restores the errno of the write, which the signal calls may have changed and which the
    // caller tests.
    errno = error;
    return n;
}

}  // namespace

ProcessError ProcessError::not_found(std::string program) {
    return ProcessError(Kind::NotFound, std::move(program), ENOENT, {});
}
ProcessError ProcessError::spawn_failed(std::string program, int error_number) {
    return ProcessError(Kind::SpawnFailed, std::move(program), error_number, {});
}
// A time limit has no errno, so the number is 0 and the message uses the limit instead.
ProcessError ProcessError::timed_out(std::string program, std::chrono::milliseconds limit) {
    return ProcessError(Kind::TimedOut, std::move(program), 0, limit);
}
ProcessError ProcessError::io(std::string program, int error_number) {
    return ProcessError(Kind::Io, std::move(program), error_number, {});
}

std::string ProcessError::message() const {
    switch (kind_) {
    case Kind::NotFound: return fmt::format("{}: program not found", program_);
    case Kind::SpawnFailed:
        return fmt::format("{}: cannot start: {}", program_, std::strerror(error_number_));
    case Kind::TimedOut:
        return fmt::format("{}: no exit within {} ms, killed", program_, limit_.count());
    case Kind::Io: return fmt::format("{}: {}", program_, std::strerror(error_number_));
    }
    // Reached only if kind_ holds a value outside the enumeration; each listed kind returns above.
    throw std::logic_error("unknown ProcessError kind");
}

// Tries the directories from left to right and returns the first regular file that may be
// executed. Empty entries are skipped, not read as the current directory: "/x::/y" tries /x, then
// /y. The last entry has no colon, so substr takes the whole rest, and the loop ends after it.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
    while (true) {
        auto colon = search_path.find(':');
        auto dir = search_path.substr(0, colon);
        if (!dir.empty()) {
            std::string candidate = fmt::format("{}/{}", dir, name);
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

// Resolves the program, creates the requested pipes, describes the child's descriptors and
// signals, then spawns. An empty argv is a caller's mistake and throws; failures of the system
// come back as ProcessError.
tl::expected<ChildProcess, ProcessError> ChildProcess::spawn(std::span<const std::string> argv,
                                                             const ProcessOptions& options) {
    if (argv.empty()) throw std::logic_error("ChildProcess::spawn without a program");
    const std::string& name = argv[0];

    std::string path = name;
    // A name with a slash is used as a path without a search, so a missing file shows up as
    // SpawnFailed from posix_spawn, not as NotFound.
    if (name.find('/') == std::string::npos) {
        std::string search;
        if (options.search_path) {
            search = *options.search_path;
        } else if (const char* env = std::getenv("PATH"); env != nullptr) {
            search = env;
        } else {
            search = default_search_path;
        }
        auto found = find_program(name, search);
        if (!found) return tl::unexpected(ProcessError::not_found(name));
        path = *found;
    }

    // Every descriptor we create is close-on-exec; the child keeps only 0, 1 and 2.
    UniqueFd out_read, out_write, err_read, err_write, in_read, in_write;
    // On failure errno is still that of pipe2, which the error below reports.
    auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        return true;
    };
    if ((options.capture_stdout && !make_pipe(out_read, out_write)) ||
        (options.capture_stderr && !make_pipe(err_read, err_write)) ||
        (options.pipe_stdin && !make_pipe(in_read, in_write))) {
        return tl::unexpected(ProcessError::io(name, errno));
    }

    SpawnSetup setup;
    // The actions run in the child in the order they are added. The copies made by dup2 do not
    // inherit close-on-exec, so 0, 1 and 2 survive while the original pipe ends close; the bulk
    // close has to come after them, since it would take the sources away.
    if (options.pipe_stdin) {
        posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.capture_stdout) {
        posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (options.capture_stderr) {
        posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Also closes descriptors that other code opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    // The node ignores SIGPIPE, and ignored signals survive exec: give the child defaults.
    sigset_t all_signals, no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    // Its own process group, so a time limit can end whatever the program started.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    // The attributes set above take effect only with their flags named here.
    posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    // The pointers borrow the strings of argv, which stay alive through the spawn call. The list
    // must end in null, and its first entry stays the name as given, not the resolved path.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc =
        ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, args.data(), environ);
    // posix_spawn returns its error number and does not report through errno.
    if (rc != 0) return tl::unexpected(ProcessError::spawn_failed(name, rc));

    ChildProcess child;
    child.pid_ = pid;
    child.program_ = name;
    // By syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++. -1 on old kernels, and
    // wait_for then polls.
    child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Only the parent's ends move into the object. The child's ends stay in locals that close on
    // return; an open write end kept here would stop the outputs from ever reaching end of file.
    child.stdin_ = std::move(in_write);
    child.stdout_ = std::move(out_read);
    child.stderr_ = std::move(err_read);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      program_(std::move(other.program_)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_),
      detached_(other.detached_) {
    // Without this the destructor of the moved-from object would kill the child that now belongs
    // to this one.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Ends the child held so far before its pid is overwritten, as nothing else would remember
        // it.
        reset();
        pid_ = other.pid_;
        program_ = std::move(other.program_);
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        status_ = other.status_;
        detached_ = other.detached_;
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
    if (pid_ > 0 && !detached_ && !status_) kill();
    pid_ = -1;
}

// Checks at least once even with a zero limit, so zero serves as a pure query. Once a status is
// known it is returned from status_ without another waitpid: the pid is free for reuse after
// reaping.
std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    auto deadline = Clock::now() + limit;
    for (;;) {
        int raw = 0;
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = decode_status(raw);
            return status_;
        }
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere (SIGCHLD set to ignore): nothing more to learn.
            status_ = ExitStatus{};
            return status_;
        }
        int wait_ms = remaining_ms(deadline);
        if (wait_ms == 0) return std::nullopt;
        // A pidfd becomes readable when the process ends, which wakes the poll early. Its result
        // is not needed, because waitpid decides on the next turn.
        if (pidfd_) {
            pollfd entry{pidfd_.get(), POLLIN, 0};
            ::poll(&entry, 1, wait_ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
        }
    }
}

// The negative pid addresses the process group, whose id equals the child's pid because spawn
// asked for group 0. Then it blocks until the child is reaped, so a status is always set
// afterwards and a second call does nothing.
void ChildProcess::kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
    int raw = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &raw, 0);
    } while (done < 0 && errno == EINTR);
    status_ = done == pid_ ? decode_status(raw) : ExitStatus{};
}

tl::expected<ProcessOutput, ProcessError> run_process(std::span<const std::string> argv,
                                                      std::chrono::milliseconds time_limit,
                                                      const ProcessOptions& options,
                                                      std::size_t max_output) {
    // Taken before the spawn, so the time spent starting the program counts against the limit.
    auto deadline = Clock::now() + time_limit;
    ProcessOptions spawning = options;
    if (options.input) spawning.pipe_stdin = true;
    auto spawned = ChildProcess::spawn(argv, spawning);
    if (!spawned) return tl::unexpected(spawned.error());
    ChildProcess child = std::move(*spawned);
    // Fed as it reads, so a large input never stalls a child that writes while it reads.
    std::string_view input = options.input ? std::string_view(*options.input) : "";
    // poll reports room for some bytes, not for all of the input; a blocking write of the rest
    // could hang here past the deadline.
    if (child.stdin_ && ::fcntl(child.stdin_.get(), F_SETFL, O_NONBLOCK) != 0) {
        return tl::unexpected(ProcessError::io(child.program(), errno));
    }
    // With nothing to send, closing at once lets the child see end of file instead of waiting for
    // input.
    if (child.stdin_ && input.empty()) child.stdin_.reset();

    ProcessOutput output;
    // The captures refer to the pipes inside `child`, so `child` must not be moved from here on.
    Capture captures[] = {{child.stdout_, output.stdout_text}, {child.stderr_, output.stderr_text}};
    auto failed = [&](int error_number) {
        return tl::unexpected(ProcessError::io(child.program(), error_number));
    };
    const bool watch_exit = options.stop_reading_at_exit;
    for (;;) {
        // In this mode the child's exit ends the run, even if a process it started still holds the
        // pipes open. Otherwise the loop goes on until both outputs reach end of file and the
        // input is closed.
        if (watch_exit) {
            if (auto status = child.wait_for(std::chrono::milliseconds(0))) {
                // All it wrote is in the pipes now; take what is there without waiting.
                for (auto& capture : captures) {
                    if (int error = drain_waiting(capture, max_output); error != 0) {
                        return failed(error);
                    }
                }
                output.status = *status;
                return output;
            }
        }
        // Room for two outputs, the input and the pidfd. The outputs come first, so entries[i]
        // matches polled[i], and `feeding` is the index the input gets if it is still open.
        pollfd entries[4];
        Capture* polled[2] = {};
        nfds_t pipes = 0;
        for (auto& capture : captures) {
            if (!capture.pipe) continue;
            polled[pipes] = &capture;
            entries[pipes++] = pollfd{capture.pipe.get(), POLLIN, 0};
        }
        if (pipes == 0 && !watch_exit && !child.stdin_) break;
        // Checked on every turn: a child that writes without pause never lets poll time out.
        if (Clock::now() >= deadline) {
            child.kill();
            return tl::unexpected(ProcessError::timed_out(child.program(), time_limit));
        }
        int wait_ms = remaining_ms(deadline);
        nfds_t count = pipes;
        const nfds_t feeding = count;
        if (child.stdin_) entries[count++] = pollfd{child.stdin_.get(), POLLOUT, 0};
        if (watch_exit) {
            if (child.pidfd_) {
                entries[count++] = pollfd{child.pidfd_.get(), POLLIN, 0};
            } else {
                // Nothing in the poll set reports the exit without a pidfd, so the loop wakes
                // every 5 ms to ask wait_for.
                wait_ms = std::min(wait_ms, 5);
            }
        }
        int ready = ::poll(entries, count, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return failed(errno);
        for (nfds_t i = 0; i < pipes; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe may report only a hangup, and
            // the read is what finds the end of file.
            if (entries[i].revents == 0) continue;
            if (int error = read_ready(*polled[i], max_output); error != 0) return failed(error);
        }
        if (child.stdin_ && entries[feeding].revents != 0) {
            ssize_t n = write_without_sigpipe(child.stdin_.get(), input);
            // EINTR and EAGAIN leave the input untouched for the next turn.
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                // A program that stopped reading (EPIPE) ends as it will; its status tells.
                if (errno != EPIPE) return failed(errno);
                child.stdin_.reset();
            } else if (n > 0) {
                // A write may take only part: if 4 bytes of "abcdef" go through, "ef" stays for
                // the next turn. Closing after the last byte gives the child its end of file.
                input.remove_prefix(static_cast<std::size_t>(n));
                if (input.empty()) child.stdin_.reset();
            }
        }
    }

    // Closed outputs do not mean an exit: a child can close them and run on, so the status is
    // still waited for.
    auto status = child.wait_for(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!status) {
        child.kill();
        return tl::unexpected(ProcessError::timed_out(child.program(), time_limit));
    }
    output.status = *status;
    return output;
}

}  // namespace vesk::sys
