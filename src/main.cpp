// Process entry.
#include <csignal>
#include <span>

#include "app_main.h"
#include "capture_task.h"
#include "process_exit.h"
#include "worker_parts.h"

int main(int argc, char** argv) {
    // A write to a closed pipe should fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    sonaline::set_worker_parts(sonaline::real_worker_parts());
    const int status = sonaline::app_main(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    // A worker may still be transcribing, and stopped captures still tearing
    // down, when the desktop's event loop has ended.
    return sonaline::end_process(status, sonaline::WORKER_EXIT_WAIT, &capture::wait_tasks_ended);
}
