#include "models/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Both ends of a pipe, closed on every way out.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

// Runs in the forked child: only async-signal-safe calls from here to exec.
// A failure is reported as its errno on the pipe, which exec closes.
[[noreturn]] void exec_child(const char* program, char* const* argv, pid_t parent, int report) {
    // The kernel sends the signal when the spawning thread ends, the whole
    // process ending by SIGKILL included; a parent that went before the call
    // sent nothing, so that is checked after it.
    int error = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
    else if (::getppid() != parent) _exit(127);
    if (error == 0) {
        ::execve(program, argv, environ);
        error = errno;
    }
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    _exit(127);
}

}  // namespace

std::string os_error_text(int error_number) {
    return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

Result<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Pipe report;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error{os_error_text(errno)};
    report.read = fds[0];
    report.write = fds[1];

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return Error{os_error_text(errno)};
    if (pid == 0) exec_child(program.c_str(), argv.data(), parent, report.write);

    ::close(std::exchange(report.write, -1));
    ChildProcess child(pid);
    // End of file: exec succeeded. An errno: the child has ended without
    // running the program, and the destructor reaps it.
    int error = 0;
    ssize_t n;
    while ((n = ::read(report.read, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error)) return Error{os_error_text(error)};
    return child;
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
