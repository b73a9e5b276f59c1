// The curl child of a download never outlives the program, however the
// program ends: here a process standing for it is killed outright.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "download_fixture.h"
#include "models/child_process.h"

using namespace sonaline::models;
using namespace std::chrono_literals;

namespace {

// Writes all of `value` or nothing useful; the reader sees a short read.
void write_pid(int fd, pid_t value) {
    while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

}  // namespace

TEST(ChildProcess, TheChildEndsWhenTheProcessThatStartedItIsKilled) {
    // Orphans come to this process, so the child's end can be waited for.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // As in the program: started from a worker thread, while the main
        // thread goes on; then the whole process is killed.
        std::thread([fd = fds[1]] {
            auto child = ChildProcess::start("/bin/sleep", {"600"});
            write_pid(fd, child ? child.value().pid() : -1);
            ::pause();
        }).detach();
        ::pause();
        _exit(0);
    }
    ::close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ASSERT_GT(child, 0);

    ASSERT_EQ(::kill(program, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);

    int child_status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &child_status, WNOHANG) == child; });
    if (!ended) {  // it is this process's own orphan now: not left running
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(ended) << "the child outlived the killed process";
    EXPECT_TRUE(WIFSIGNALED(child_status));
    EXPECT_EQ(WTERMSIG(child_status), SIGKILL);
}

TEST(ChildProcess, AProgramThatCannotRunIsAnErrorAndLeavesNoChild) {
    auto started = ChildProcess::start("/nonexistent/curl", {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
    // Reaped already: no child of this process is left, not even a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
