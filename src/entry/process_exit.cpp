#include "process_exit.h"

#include <cstdio>
#include <cstdlib>

#include "session_commands.h"
#include "worker_threads.h"

namespace sonaline {

int end_process(int status, std::chrono::milliseconds bound) {
    stop();
    if (wait_workers_ended(bound)) return status;
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace sonaline
