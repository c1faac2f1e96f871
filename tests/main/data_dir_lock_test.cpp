/*
 * Follows the lock on one temporary directory from its first holder, through a refused second
 * attempt, to a new holder once the first has let go, and checks the error for a directory that
 * does not exist.
 */
#include "main/data_dir_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vesk::main {
namespace {

using testing::TempDir;

TEST(DataDirLock, OneHolderPerDirectoryUntilItGoes) {
    TempDir dir;
    const auto lock_path = (dir.path() / "vesk-node.lock").string();
    std::optional<DataDirLock> held;
    {
        auto first = DataDirLock::take(dir.path());
        ASSERT_TRUE(first) << first.error();
        // The lock moves out of this scope, so destroying the emptied first at the brace must not
        // release it.
        held.emplace(std::move(*first));
    }
    auto second = DataDirLock::take(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), lock_path + " is held by process " + std::to_string(::getpid()) +
                                  ": another node runs on this data directory");

    // A program the holder started does not keep the lock once the holder is gone. The pipe
    // closes when the child has replaced itself with that program.
    int exec_done[2];
    // O_CLOEXEC closes the child's write end when exec succeeds. The parent closes its own copy
    // too, since otherwise the read below would never see the end of the pipe.
    ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(exec_done[1]);
    char ignored = 0;
    while (::read(exec_done[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_done[0]);
    held.reset();
    // The child is still running here, so success shows that it did not inherit the hold.
    auto again = DataDirLock::take(dir.path());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(again) << again.error();

    auto nowhere = DataDirLock::take(dir.path() / "missing");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "Cannot open " + (dir.path() / "missing/vesk-node.lock").string() +
                                   ": No such file or directory");
}

}  // namespace
}  // namespace vesk::main
