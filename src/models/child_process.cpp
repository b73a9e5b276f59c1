/*
 * Starts a program with posix_spawn and tracks it until it is reaped. While status_ is empty the
 * object owns the pid; try_wait or wait reaps the child and stores its decoded status. From then
 * on the pid is left alone, because the system may give it to another process. kill only sends the
 * signal, so a wait or the destructor must still collect the child.
 */
#include "models/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <utility>

extern char** environ;

namespace sonaline::models {

namespace {

ExitStatus decode(int raw) {
    // An exit with code 3 gives {true, 3}; an end by SIGKILL gives {false, 9}.
    if (WIFEXITED(raw)) return {true, WEXITSTATUS(raw)};
    return {false, WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

}  // namespace

std::string os_error_text(int error_number) {
    return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // Two extra slots: the program name in front and the closing null.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // glibc reports a failed exec (a missing program) as posix_spawn's result.
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return Error{os_error_text(rc)};
    return ChildProcess(pid);
}

// The source is left with pid -1, so its destructor neither kills nor reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess::~ChildProcess() {
    // The pid test matters: kill with -1 would signal every process this one may signal.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
    if (status_) return status_;
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r < 0) return Error{os_error_text(errno)};
    if (r == 0) return std::optional<ExitStatus>{};
    status_ = decode(raw);
    return status_;
}

Result<ExitStatus> ChildProcess::wait() {
    if (status_) return *status_;
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return Error{os_error_text(errno)};
    status_ = decode(raw);
    return *status_;
}

Result<void> ChildProcess::kill() {
    if (status_) return {};
    if (::kill(pid_, SIGKILL) != 0) return Error{os_error_text(errno)};
    return {};
}

}  // namespace sonaline::models
