// One child process started from a fixed program path and argument list,
// inheriting this process's standard streams and environment. The owner
// never leaves a zombie or a running orphan behind, and the kernel kills the
// child when the thread that started it ends, however the process ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace sonaline::models {

struct ExitStatus {
    bool exited_normally = false;  // false: ended by a signal
    int code = 0;                  // exit code, or the signal number
    bool success() const { return exited_normally && code == 0; }
};

class ChildProcess {
public:
    // Start it from a thread that lives until the child has been waited for.
    static Result<ChildProcess> start(const std::string& program, const std::vector<std::string>& args);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps a child that is still running.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Without blocking: the status once the child has ended, nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Blocks until the child has ended.
    Result<ExitStatus> wait();
    // Sends the kill signal.
    Result<void> kill();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::optional<ExitStatus> status_;
};

// The operating system's description of an error number.
std::string os_error_text(int error_number);

}  // namespace sonaline::models
