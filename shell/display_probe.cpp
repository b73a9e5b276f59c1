#include "display_probe.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <X11/Xlib.h>

namespace sonaline::shell {

namespace {

struct Probe {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
};

}  // namespace

Result<void> check_display_answers(std::chrono::milliseconds bound) {
    const char* backend = std::getenv("GDK_BACKEND");
    if (backend && std::string_view(backend) != "x11") return {};
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return {};

    // A connection that hangs cannot be interrupted: the probe's thread is
    // left behind, blocked, and the process ends with the error.
    auto probe = std::make_shared<Probe>();
    try {
        std::thread([probe, name = std::string(display)] {
            if (Display* connection = XOpenDisplay(name.c_str())) XCloseDisplay(connection);
            std::lock_guard lock(probe->mutex);
            probe->done = true;
            probe->answered.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};  // no thread for the probe: start-up goes on unguarded
    }
    std::unique_lock lock(probe->mutex);
    if (probe->answered.wait_for(lock, bound, [&] { return probe->done; })) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    return Error{"the display " + std::string(display) + " did not answer within " + std::to_string(seconds) +
                 " seconds"};
}

}  // namespace sonaline::shell
