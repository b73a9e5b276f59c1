// Launch time and idle memory of the program's window against a bare
// WebKitGTK window showing the same three files under the same content
// security policy, in the same run on the same display.
//
//     tests/harness/with-display -- tests/harness/with-pulse -- build/bench/shell_bench [runs]
//
// Each side is a child process (this program again). The program side runs
// the program's own start-up: real capture module and worker parts, the
// context built on its 8 MiB thread, the shell with the program's handler
// and window hook. The bare side is a GtkWindow with a WebKitWebView on an
// ephemeral context and a URI scheme that only serves the embedded page.
// Launch is the time from spawning the child to the page's load-finished.
// After the child idles, memory is summed over it and every process below it
// (the WebKit web and network processes): RSS, which counts shared libraries
// once per process, and PSS (from /proc/PID/smaps_rollup), which shares them
// out. Prints medians and the ratios program / bare.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "context_thread.h"
#include "desktop_config.h"
#include "dispatch.h"
#include "gobject_ptr.h"
#include "shell.h"
#include "worker_parts.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using sonaline::shell::GObjectPtr;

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

// The program's start-up as its entry runs it, plus one listener that reports
// the page's first load.
int run_program_child() {
    setenv("GDK_BACKEND", "x11", 0);
    sonaline::set_worker_parts(sonaline::real_worker_parts());
    sonaline::shell::Builder builder;
    builder.invoke_handler(sonaline::dispatch_command);
    builder.on_window_event([](std::string_view window, sonaline::shell::WindowEvent event) {
        sonaline::on_window_event(window, event == sonaline::shell::WindowEvent::Destroyed
                                              ? sonaline::WindowEvent::Destroyed
                                              : sonaline::WindowEvent::Other);
    });
    bool reported = false;
    builder.on_window_event([&](std::string_view, sonaline::shell::WindowEvent event) {
        if (event == sonaline::shell::WindowEvent::PageLoaded && !reported) {
            reported = true;
            report_loaded();
        }
    });
    auto context = sonaline::build_context_on_thread(sonaline::context_thread_body);
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 101;
    }
    auto ran = std::move(builder).run(std::move(context).value());
    if (!ran) std::fprintf(stderr, "desktop runtime: %s\n", ran.error().c_str());
    return ran ? 0 : 101;
}

// The bare window's scheme: the embedded file at the request's path with the
// policy header, or an empty 404.
void serve_bare(WebKitURISchemeRequest* request, gpointer data) {
    const auto& page = *static_cast<const sonaline::shell::Assets*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto* asset = path ? page.find(path) : nullptr;
    const std::span<const unsigned char> bytes = asset ? asset->bytes : std::span<const unsigned char>{};
    GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
    webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404, asset ? "OK" : "Not Found");
    const std::string type(asset ? sonaline::shell::mime_type_for(asset->path) : "text/plain");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", sonaline::CONTENT_SECURITY_POLICY);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

int run_bare_child() {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    const sonaline::shell::Assets page = sonaline::embedded_page();
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    webkit_web_context_register_uri_scheme(context.get(), "sonaline", serve_bare, const_cast<sonaline::shell::Assets*>(&page),
                                           nullptr);
    // As the shell does, so the page's module script loads.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, "sonaline");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sonaline");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 940, 600);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) report_loaded();
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "sonaline://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// The kB figure of the first line starting with `key` in `file`, 0 if none.
long read_kb(const fs::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
    return 0;
}

struct Memory {
    long rss_kb = 0;
    long pss_kb = 0;
};

// `root` and every process below it.
Memory tree_memory(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        parent[std::stoi(name)] = static_cast<pid_t>(read_kb(entry.path() / "status", "PPid:"));
    }
    Memory total;
    for (const auto& [pid, ppid] : parent) {
        for (pid_t p = pid; p > 1; p = parent.contains(p) ? parent[p] : 0) {
            if (p != root) continue;
            const fs::path dir = fs::path("/proc") / std::to_string(pid);
            total.rss_kb += read_kb(dir / "status", "VmRSS:");
            total.pss_kb += read_kb(dir / "smaps_rollup", "Pss:");
            break;
        }
    }
    return total;
}

struct Sample {
    double launch_ms;
    double rss_mb;
    double pss_mb;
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
    posix_spawnattr_setpgroup(&attributes, 0);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
    const std::uint64_t start = now_ns();
    pid_t child = 0;
    if (posix_spawn(&child, self, &actions, &attributes, argv, environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipe_fds[1]);

    FILE* out = fdopen(pipe_fds[0], "r");
    unsigned long long loaded = 0;
    if (std::fscanf(out, "loaded %llu", &loaded) != 1) {
        std::fprintf(stderr, "shell_bench: the %s child did not load its page\n", mode);
        kill(-child, SIGKILL);
        waitpid(child, nullptr, 0);
        std::exit(1);
    }
    // Idle: let start-up work settle before reading memory.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Memory memory = tree_memory(child);
    kill(-child, SIGTERM);
    waitpid(child, nullptr, 0);
    kill(-child, SIGKILL);  // helpers that outlived the UI process
    std::fclose(out);
    return {static_cast<double>(loaded - start) / 1e6, static_cast<double>(memory.rss_kb) / 1024.0,
            static_cast<double>(memory.pss_kb) / 1024.0};
}

// Needs at least one value, which the minimum of one run ensures. With an even count it takes the
// upper middle one: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--program") return run_program_child();
    if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare_child();
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "shell_bench needs a display: tests/harness/with-display -- %s\n", argv[0]);
        return 2;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string self = fs::canonical("/proc/self/exe");
    std::map<std::string, std::vector<double>> launch, rss, pss;
    for (int i = 0; i < runs; ++i) {
        for (const char* mode : {"--bare", "--program"}) {
            const Sample s = measure(self.c_str(), mode);
            launch[mode].push_back(s.launch_ms);
            rss[mode].push_back(s.rss_mb);
            pss[mode].push_back(s.pss_mb);
        }
    }
    const auto line = [](const char* what, const char* unit, std::vector<double>& program, std::vector<double>& bare,
                         const char* goal) {
        const double p = median(program), b = median(bare);
        std::printf("%s: program %.1f %s, bare WebKitGTK %.1f %s, ratio %.3f%s\n", what, p, unit, b, unit, p / b, goal);
    };
    std::printf("runs: %d (medians); bare = the same three files under the same policy\n", runs);
    line("launch -> page loaded", "ms", launch["--program"], launch["--bare"], " (goal <= 1.10)");
    line("idle PSS, all processes", "MiB", pss["--program"], pss["--bare"], " (goal <= 1.05)");
    line("idle RSS, all processes", "MiB", rss["--program"], rss["--bare"], " (shared pages counted per process)");
    return 0;
}
