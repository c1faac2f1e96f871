/*
 * Runs the node binary as a child process, with its stdout and stderr joined in one pipe, and lets
 * a test wait for text in that output or for the process to end. Nothing reads the pipe in the
 * background: the wait methods pull from it and append whole lines to lines_, while the counting
 * and message methods look only at lines already pulled. Once the child is reaped, status_ holds
 * its status, which also tells the destructor there is nothing left to kill.
 */
#include "node_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "core/fatal.h"

namespace vesk::testing {

namespace fs = std::filesystem;

bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
}

TempDir::TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("vesk-it-" + std::to_string(random()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overloads keep the destructor from throwing. Owner rights come back first,
    // since a directory a test made read-only could not be emptied.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(file) << text;
    return file;
}

std::string node_binary() {
    const char* bin = std::getenv("VESK_NODE_BIN");
    if (!bin) throw std::runtime_error("VESK_NODE_BIN is not set");
    return bin;
}

NodeProcess::NodeProcess(std::vector<std::string> args, std::vector<std::string> env) {
    int pipe_fds[2];
    // Close-on-exec keeps these descriptors out of the node and of other children that exec; the
    // dup2 copies on stdout and stderr lack the flag and survive.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    args.insert(args.begin(), node_binary());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::setenv("NO_COLOR", "1", 1);
        // putenv keeps the pointer instead of copying, so the strings must live until execv; env
        // does.
        for (auto& entry : env) ::putenv(entry.data());
        // The node must see the default dispositions a shell would give it.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out_ = pipe_fds[0];
}

NodeProcess::~NodeProcess() {
    // A reaped pid may belong to another process by now, and kill with -1, left by a failed fork,
    // would signal every process it can reach.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
}

// Does at most one read, and keeps an unfinished line in partial_: "ab\ncd" adds "ab" and leaves
// "cd", then "e\n" completes "cde".
void NodeProcess::read_available(std::chrono::milliseconds wait) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buffer[4096];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return;
    partial_.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
        auto end = partial_.find('\n', start);
        if (end == std::string::npos) break;
        lines_.push_back(partial_.substr(start, end - start));
        start = end + 1;
    }
    partial_.erase(0, start);
}

// Each call searches from the first line collected, so text that arrived before the call matches
// at once. To wait for a repeat, use wait_for_lines with a higher count.
bool NodeProcess::wait_for_line(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = 0;
    for (;;) {
        for (; checked < lines_.size(); ++checked) {
            if (lines_[checked].find(text) != std::string::npos) return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        read_available(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
}

bool NodeProcess::wait_for_lines(const std::string& text, std::size_t count,
                                 std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = 0;
    std::size_t found = 0;
    for (;;) {
        for (; checked < lines_.size(); ++checked) {
            if (lines_[checked].find(text) != std::string::npos) ++found;
        }
        if (found >= count) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        read_available(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    }
}

std::size_t NodeProcess::count_lines(const std::string& text) const {
    std::size_t found = 0;
    for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) ++found;
    }
    return found;
}

void NodeProcess::signal(int signo) const { ::kill(pid_, signo); }

// Returns the raw waitpid status, not the exit code, or nullopt if the node still runs at the
// limit; a caller may then wait again.
std::optional<int> NodeProcess::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Keeps emptying the pipe, since a node blocked on a full one could never exit.
        read_available(std::chrono::milliseconds(20));
    }
    // Whatever the process wrote before it ended.
    for (int i = 0; i < 100; ++i) {
        auto before = lines_.size() + partial_.size();
        read_available(std::chrono::milliseconds(5));
        if (lines_.size() + partial_.size() == before) break;
    }
    // A sanitizer build checks the node for leaks as it ends: every test that waits for its
    // end fails on a leak, whatever else it checks.
    if (WIFEXITED(*status_) && WEXITSTATUS(*status_) == core::leak_exit_status) {
        std::string report;
        for (const auto& line : lines_) report += line + "\n";
        ADD_FAILURE() << "vesk-node leaked memory:\n" << report;
    }
    return status_;
}

std::vector<std::string> NodeProcess::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
        // "<time> LEVEL ThreadId(NN) target: message"
        auto thread = line.find("ThreadId(");
        // Searching from ThreadId( skips colons in the time, and stopping at the first ": " keeps
        // later ones: "ThreadId(01) mesh: Links: closed" gives "Links: closed". Lines without this
        // prefix stay whole.
        auto colon = thread == std::string::npos ? std::string::npos : line.find(": ", thread);
        out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return out;
}

// Unlike count_lines, this does not match text in the cut-off prefix, such as the level.
bool NodeProcess::has_message(const std::string& text) const {
    for (const auto& m : messages()) {
        if (m.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vesk::testing
