/*
 * Checks how child processes are run, with real shells and small tools rather than mocks. Most
 * tests go through run_process, which takes a program from start to exit with a time limit and
 * returns its output and status; the last two hold a ChildProcess directly and work its pipes and
 * lifetime themselves. Many scripts are built so that a simpler way of reading, waiting or killing
 * would hang or leave something behind, and the time limit turns such a hang into a failure.
 */
#include "sys/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::sys {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::testing::TempDir;

// The whole script is one argument, so only the shell splits or expands it.
std::vector<std::string> sh(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

TEST(RunProcess, ReportsExitAndOutput) {
    struct Case {
        std::string_view name;
        std::vector<std::string> argv;
        std::string output;
        // -1 when a signal ended the program; `signal` is 0 when it exited by itself.
        int code;
        int signal;
    };
    const Case cases[] = {
        {"output and success", sh("printf 'a b\\n'; printf c"), "a b\nc", 0, 0},
        {"exit code", sh("echo partial; exit 3"), "partial\n", 3, 0},
        {"ended by a signal", sh("kill -TERM $$"), "", -1, SIGTERM},
        {"standard input is empty, not the terminal", {"cat"}, "", 0, 0},
        {"standard error is not captured", sh("echo oops >&2"), "", 0, 0},
        {"arguments reach the program unchanged, no shell",
         {"/bin/echo", "$HOME", "a;b"},
         "$HOME a;b\n",
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = run_process(c.argv, 5s);
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(ran->stdout_text, c.output);
        // Empty in every case, even for the one that writes there, because capture_stderr is left
        // off.
        EXPECT_EQ(ran->stderr_text, "");
        EXPECT_EQ(ran->status.code, c.code);
        EXPECT_EQ(ran->status.signal, c.signal);
        EXPECT_EQ(ran->status.success(), c.code == 0 && c.signal == 0);
    }
}

TEST(RunProcess, MissingProgramIsNotFound) {
    const std::vector<std::string> argv{"vesk-no-such-program"};
    auto ran = run_process(argv, 5s);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), ProcessError::Kind::NotFound);
    EXPECT_EQ(ran.error().message(), "vesk-no-such-program: program not found");

    // A name with a slash is not looked up but started as it stands, so its absence shows up as a
    // failed start instead of NotFound.
    const std::vector<std::string> path_argv{"/nonexistent/tool"};
    auto by_path = run_process(path_argv, 5s);
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error().kind(), ProcessError::Kind::SpawnFailed);
}

TEST(RunProcess, LooksProgramsUpInTheGivenSearchPath) {
    TempDir empty, tools;
    {
        // The block closes the stream before the script is run: its text must be on disk, and
        // Linux refuses to execute a file still open for writing.
        std::ofstream script(tools.path() / "probe-tool");
        script << "#!/bin/sh\necho from-tools \"$@\"\n";
    }
    fs::permissions(tools.path() / "probe-tool", fs::perms::owner_all);
    {
        std::ofstream plain(empty.path() / "probe-tool");  // not executable: skipped
        plain << "#!/bin/sh\necho wrong\n";
    }
    ProcessOptions options;
    // The doubled colon puts an empty entry between the two directories. The lookup has to pass
    // both the plain file and that entry to reach the script.
    options.search_path = empty.path().string() + "::" + tools.path().string();
    const std::vector<std::string> argv{"probe-tool", "x"};
    auto ran = run_process(argv, 5s, options);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->stdout_text, "from-tools x\n");
}

TEST(RunProcess, TimeLimitKillsTheChildAndWhatItStarted) {
    TempDir dir;
    auto pid_file = (dir.path() / "pid").string();
    // The shell records the background sleep's pid and then waits, so both processes are alive
    // when the limit strikes.
    auto ran = run_process(sh("sleep 30 & echo $! > " + pid_file + "; wait"), 300ms);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), ProcessError::Kind::TimedOut);

    std::ifstream in(pid_file);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    // Killed with the group; it may linger as a zombie until its new parent reaps it.
    bool gone = false;
    // Allows about 1 s, 100 rounds of 10 ms, for the process to disappear.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string pid_text, comm, state;
        // The stat line starts with pid, name and state. Failing to read it means that the process
        // is gone; state Z means dead but not yet reaped.
        gone = !(stat >> pid_text >> comm >> state) || state == "Z";
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
}

TEST(RunProcess, ChildThatClosesOutputButStaysIsStillLimited) {
    // The redirect closes the shell's end of the pipe, so reading ends at once while the process
    // lives on. The limit must cover the wait for the exit as well.
    auto ran = run_process(sh("exec >/dev/null; sleep 30"), 200ms);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), ProcessError::Kind::TimedOut);
}

TEST(RunProcess, KeepsOnlyMaxOutputButLetsTheChildFinish) {
    // 200000 bytes are more than a pipe holds by default, so the reader must go on draining after
    // the 1000 it keeps, or head would block and never exit.
    auto ran = run_process(sh("head -c 200000 /dev/zero"), 5s, {}, 1000);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->stdout_text.size(), 1000u);
    EXPECT_TRUE(ran->status.success());
}

TEST(RunProcess, CapturesStandardErrorBesideStandardOutput) {
    struct Case {
        std::string_view name;
        std::string script;
        // Applies to each stream by itself: the last two cases keep 1000 bytes of one and all of
        // the other.
        std::size_t max_output;
        std::string out;
        std::string err;
    };
    // Each stream fills its pipe while the other waits: read one after the other, they stall.
    const Case cases[] = {
        {"both streams, interleaved", "printf a; printf b >&2; printf c; printf d >&2", 100, "ac",
         "bd"},
        {"much on standard error before any output", "head -c 300000 /dev/zero >&2; echo done",
         1000, "done\n", std::string(1000, '\0')},
        {"much on standard output before any error", "head -c 300000 /dev/zero; echo done >&2",
         1000, std::string(1000, '\0'), "done\n"},
    };
    ProcessOptions options;
    options.capture_stderr = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = run_process(sh(c.script), 5s, options, c.max_output);
        ASSERT_TRUE(ran) << ran.error().message();
        EXPECT_EQ(ran->stdout_text, c.out);
        EXPECT_EQ(ran->stderr_text, c.err);
        EXPECT_TRUE(ran->status.success());
    }
}

TEST(RunProcess, TimeLimitHoldsForAChildThatNeverStopsWriting) {
    for (bool to_stderr : {false, true}) {
        SCOPED_TRACE(to_stderr ? "standard error" : "standard output");
        ProcessOptions options;
        options.capture_stderr = true;
        auto started = std::chrono::steady_clock::now();
        // Output is always ready here, so a limit checked only when reading has to wait would
        // never strike.
        auto ran = run_process(sh(to_stderr ? "yes >&2" : "yes"), 200ms, options, 100);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind(), ProcessError::Kind::TimedOut);
        // Leaves slack for a slow machine, yet shows that the call did not run on.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

TEST(RunProcess, CanStopReadingWhenTheProgramItselfExits) {
    // The background sleep holds both pipes, as a daemon left behind would.
    ProcessOptions options;
    options.capture_stderr = true;
    options.stop_reading_at_exit = true;
    // Without stop_reading_at_exit the pipes would stay open for the 30 s of the sleep, well past
    // the 5 s limit. The shell prints the sleep's pid so that it can be found afterwards.
    auto ran = run_process(sh("sleep 30 & echo $!; echo started >&2; exit 4"), 5s, options);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status.code, 4);
    EXPECT_EQ(ran->stderr_text, "started\n");
    pid_t left = std::stoi(ran->stdout_text);
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(::kill(left, 0), 0);  // left running, not killed with the group
    ::kill(left, SIGKILL);
}

TEST(RunProcess, FeedsItsInputAsTheProgramReadsIt) {
    // Far beyond a pipe's buffer both ways: written all at once before reading, the two
    // would wait on each other.
    std::string input;
    // Builds at least 1 MiB of numbered lines, so a lost or swapped piece shows up in the
    // comparison.
    for (int i = 0; input.size() < (1u << 20); ++i) input += std::to_string(i) + "\n";
    ProcessOptions options;
    options.input = input;
    // The output cap of 2 MiB lies above the input's size, so nothing is cut off.
    auto echoed = run_process(sh("cat"), 30s, options, 2u << 20);
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_TRUE(echoed->status.success());
    EXPECT_EQ(echoed->stdout_text, input);
    // One that ends without reading it: its own status, and no SIGPIPE for the caller (the
    // default would end the test process).
    auto ignored = run_process(sh("exit 3"), 30s, options);
    ASSERT_TRUE(ignored) << ignored.error().message();
    EXPECT_EQ(ignored->status.code, 3);
}

TEST(RunProcess, ChildGetsNoStrayDescriptorsAndDefaultSignals) {
    // Without that flag a descriptor survives exec, so it would appear in the child's listing
    // unless the spawn closes it.
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    // An ignored signal stays ignored across exec, unlike a handler, so the child has the default
    // only if the spawn restores it. The old setting comes back before the ASSERTs on the results,
    // which may leave the test early.
    auto previous = ::signal(SIGPIPE, SIG_IGN);  // as the node runs

    const std::vector<std::string> fds{"/bin/ls", "/proc/self/fd"};
    auto listed = run_process(fds, 5s);
    const std::vector<std::string> status{"/bin/grep", "SigIgn", "/proc/self/status"};
    auto ignored = run_process(status, 5s);

    ::signal(SIGPIPE, previous);
    ::close(leaked);
    ASSERT_TRUE(listed);
    // ls itself holds one descriptor for the listing, numbered 3.
    EXPECT_EQ(listed->stdout_text, "0\n1\n2\n3\n");
    ASSERT_TRUE(ignored);
    // The line holds a hex mask after a tab, with signal n at bit n - 1: SIGPIPE is 13 on Linux,
    // so its bit is 0x1000.
    auto mask =
        std::stoull(ignored->stdout_text.substr(ignored->stdout_text.find('\t') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored->stdout_text;
}

TEST(ChildProcess, TalksOverPipesAndIsReapedOnExit) {
    ProcessOptions options;
    options.pipe_stdin = true;
    const std::vector<std::string> argv{"cat"};
    auto child = ChildProcess::spawn(argv, options);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_EQ(::write(child->stdin_pipe().get(), "ping", 4), 4);
    // cat ends only at the end of its input; with the pipe still open, wait_for below would run
    // out.
    child->stdin_pipe().reset();
    char buffer[8] = {};
    EXPECT_EQ(::read(child->stdout_pipe().get(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    auto status = child->wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

TEST(ChildProcess, DestructorEndsARunningChild) {
    pid_t pid = 0;
    {
        const std::vector<std::string> argv{"sleep", "30"};
        auto child = ChildProcess::spawn(argv);
        ASSERT_TRUE(child);
        pid = child->pid();
        // An empty result means that the child is still running, so the destructor at the end of
        // the block has something to end.
        EXPECT_FALSE(child->wait_for(10ms));
    }
    // A killed but unreaped child would still be found by kill(), so ESRCH proves both steps.
    EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped: the pid is gone
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vesk::sys
