// Launch time and idle memory of the program's window against a bare
// WebKitGTK window on a blank page, in the same run on the same display.
//
//     tests/harness/with-display -- build/bench/shell_bench [runs]
//
// For each side it starts a child process (this program again), takes the
// time from the start to the page's load-finished, lets it idle, and sums the
// resident memory of the child and all its descendants (the WebKit web and
// network processes). Prints medians and the ratios shell / bare.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop_config.h"
#include "dispatch.h"
#include "fake_capture.h"
#include "shell.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// CLOCK_MONOTONIC has one origin for all processes on the machine, so the parent can subtract its
// own reading from one that a child printed.
std::uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Prints the one line that measure() waits for. In the child stdout is a pipe and so fully
// buffered: without the flush the line would stay in the buffer while the main loop runs, and the
// parent would block on it.
void report_loaded() {
    std::printf("loaded %llu\n", static_cast<unsigned long long>(now_ns()));
    std::fflush(stdout);
}

int run_shell_child() {
    // The capture stand-in: the bench measures the window, not audio.
    fake::FakeCapture::instance().set_inputs(std::string("[]"));
    sonaline::shell::Builder builder;
    builder.invoke_handler(sonaline::dispatch_command);
    // Captured by reference, so it has to outlive run() below; only the first PageLoaded is
    // printed.
    bool reported = false;
    builder.on_window_event([&](std::string_view, sonaline::shell::WindowEvent event) {
        if (event == sonaline::shell::WindowEvent::PageLoaded && !reported) {
            reported = true;
            report_loaded();
        }
    });
    auto ran = std::move(builder).run(sonaline::context_thread_body());
    if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
    return ran ? 0 : 1;
}

int run_bare_child() {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 940, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    // The signal also fires for earlier stages of the load, so the handler checks for the finished
    // one.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) report_loaded();
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// Resident set sizes (kB) of `root` and every process below it.
long tree_rss_kb(pid_t root) {
    // Takes one snapshot of /proc, then climbs from each process towards init and counts it if the
    // climb meets root. With root 100, child 120 and grandchild 130, the climb 130, 120, 100 adds
    // the grandchild's memory. Pages shared between processes are counted once for each of them.
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, long> rss;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // A process that ended since the listing gives no lines, and a kernel thread has no VmRSS;
        // kb then stays 0 and adds nothing to the sum.
        std::ifstream status(entry.path() / "status");
        std::string line;
        pid_t ppid = 0;
        long kb = 0;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
            if (line.rfind("VmRSS:", 0) == 0) kb = std::stol(line.substr(6));
        }
        const pid_t pid = std::stoi(name);
        parent[pid] = ppid;
        rss[pid] = kb;
    }
    long total = 0;
    for (const auto& [pid, kb] : rss) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                total += kb;
                break;
            }
        }
    }
    return total;
}

struct Sample {
    double launch_ms;
    double rss_mb;
};

Sample measure(const char* self, const char* mode) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new process group numbered by its pid, so
    // kill(-child) reaches its helpers but not this process.
    posix_spawnattr_setpgroup(&attributes, 0);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
    // Read before the spawn, so process creation and library loading count as launch time.
    const std::uint64_t start = now_ns();
    pid_t child = 0;
    if (posix_spawn(&child, self, &actions, &attributes, argv, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the parent held a write end, a child that died silently would never give end of file
    // and fscanf would hang.
    close(pipe_fds[1]);

    FILE* out = fdopen(pipe_fds[0], "r");
    unsigned long long loaded = 0;
    // The line has to be the first thing the child writes to stdout; any other text fails the
    // match and ends the whole bench.
    if (std::fscanf(out, "loaded %llu", &loaded) != 1) {
        std::fprintf(stderr, "shell_bench: the %s child did not load its page\n", mode);
        kill(-child, SIGKILL);
        waitpid(child, nullptr, 0);
        std::exit(1);
    }
    // Idle: let start-up work settle before reading memory.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long kb = tree_rss_kb(child);
    kill(-child, SIGTERM);
    waitpid(child, nullptr, 0);
    kill(-child, SIGKILL);  // helpers that outlived the UI process
    std::fclose(out);
    return {static_cast<double>(loaded - start) / 1e6, static_cast<double>(kb) / 1024.0};
}

// Needs at least one value, which the minimum of one run ensures. With an even count it takes the
// upper middle one: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--shell") return run_shell_child();
    if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare_child();
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "shell_bench needs a display: tests/harness/with-display -- %s\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is no number, which max raises to one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // posix_spawn does not search PATH, so argv[0] might not lead to the program; the resolved
    // link does.
    const std::string self = fs::canonical("/proc/self/exe");
    std::map<std::string, std::vector<double>> launch, rss;
    for (int i = 0; i < runs; ++i) {
        // Both sides run in each round, so slow drift in the machine's load touches them alike.
        for (const char* mode : {"--bare", "--shell"}) {
            const Sample s = measure(self.c_str(), mode);
            launch[mode].push_back(s.launch_ms);
            rss[mode].push_back(s.rss_mb);
        }
    }
    const double shell_launch = median(launch["--shell"]), bare_launch = median(launch["--bare"]);
    const double shell_rss = median(rss["--shell"]), bare_rss = median(rss["--bare"]);
    std::printf("runs: %d (medians)\n", runs);
    std::printf("launch -> page loaded: shell %.0f ms, bare WebKitGTK %.0f ms, ratio %.2f (goal <= 1.20)\n",
                shell_launch, bare_launch, shell_launch / bare_launch);
    std::printf("idle RSS, all processes: shell %.1f MiB, bare WebKitGTK %.1f MiB, ratio %.2f (goal <= 1.10)\n",
                shell_rss, bare_rss, shell_rss / bare_rss);
    return 0;
}
