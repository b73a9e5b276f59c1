// Entry of the desktop executable, which the program's mode switch executes
// in its own process for the desktop mode (arguments have no effect there).
#include <sys/prctl.h>

#include <csignal>
#include <filesystem>

#include "app_main.h"
#include "capture_task.h"
#include "process_exit.h"
#include "worker_parts.h"

int main(int argc, char** argv) {
    // The process keeps the name it was started under (as ps and top show
    // it), for itself and the threads it starts.
    if (argc > 0) ::prctl(PR_SET_NAME, std::filesystem::path(argv[0]).filename().c_str(), 0, 0, 0);
    // A write to a closed pipe should fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    sonaline::set_worker_parts(sonaline::real_worker_parts());
    const int status = sonaline::run_desktop();
    // A worker may still be transcribing, and stopped captures still tearing
    // down, when the desktop's event loop has ended.
    return sonaline::end_process(status, sonaline::WORKER_EXIT_WAIT, &capture::wait_tasks_ended);
}
