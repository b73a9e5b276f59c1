/*
 * Runs a Python HTTPS server as a child process and steers it through two files: rules that the
 * test writes, and a request log that the test reads back. The constructor makes a certificate,
 * points curl at it through the environment and learns the port from the first line of the
 * server's output; the destructor kills and reaps the server. The environment changes outlast the
 * object. The process search at the end finds curl children that are running or not yet reaped.
 */
#include "local_mirror.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The key has no passphrase, so the server can load it unattended. The address stands in
// subjectAltName because curl checks the host against it.
void make_certificate(const fs::path& cert, const fs::path& key) {
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

}  // namespace

LocalMirror::LocalMirror(const fs::path& root, const fs::path& work)
    : rules_(work / "rules.json"), log_(work / "requests.log") {
    const fs::path cert = work / "cert.pem";
    const fs::path key = work / "key.pem";
    make_certificate(cert, key);
    set_rules(nlohmann::json::object());
    // Creates the log empty before the server starts.
    std::ofstream(log_).flush();

    // curl must reach 127.0.0.1 directly and trust only the test's certificate.
    ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(proxy);
    ::setenv("no_proxy", "127.0.0.1", 1);

    // Close-on-exec keeps both ends out of later children; the server keeps only the copy that
    // dup2 makes as its standard output.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {"/usr/bin/python3", MIRROR_SERVER_SCRIPT,    "--root", root.string(),
                                     "--rules",          rules_.string(),         "--log",  log_.string(),
                                     "--cert",           cert.string(),           "--key",  key.string()};
    // These pointers lead into args, which must not change before the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns its error number directly instead of setting errno.
    if (rc != 0) {
        ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start the mirror server");
    }
    // Waits for the server's first line. A server that ends early closes the pipe, which leaves
    // the line empty and the port 0.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
}

LocalMirror::~LocalMirror() {
    // A pid of -1 passed to kill would signal every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::string LocalMirror::url(const std::string& mirror) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + mirror;
}

void LocalMirror::set_rules(const nlohmann::json& rules) {
    // In the same directory, so the rename replaces the old rules in one step.
    const fs::path next = rules_.string() + ".next";
    std::ofstream(next) << rules.dump();
    fs::rename(next, rules_);  // the server never reads half a file
}

std::vector<std::string> LocalMirror::requests() const {
    std::ifstream in(log_);
    std::vector<std::string> paths;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) paths.push_back(line);
    return paths;
}

void LocalMirror::clear_requests() { std::ofstream(log_, std::ios::trunc).flush(); }

std::vector<pid_t> curl_children() {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and the read; the read then fails
        // (libstdc++ throws from the stream buffer), and that process is simply gone.
        std::string text;
        try {
            std::ifstream stat(entry.path() / "stat");
            text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;
        }
        // "pid (comm) state ppid ..."
        const auto open = text.find('(');
        // Searched from the end, since a process name may itself contain a bracket.
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (text.substr(open + 1, close - open - 1) != "curl") continue;
        // In "412 (curl) S 400" the closing bracket is at 9, so reading starts at 11 and gives
        // state S and parent 400.
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A zombie counts too: it was never reaped.
        if (ppid == self) found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}
