#include "process_exit.h"

#include <cstdio>
#include <cstdlib>

#include "models/commands.h"
#include "session_commands.h"
#include "worker_threads.h"

namespace sonaline {

int end_process(int status, std::chrono::milliseconds bound, const ExitWait& others) {
    stop();
    // Stopped captures tear down on their own threads, and a chunk already
    // under way may still be delivered: wait for those as for the worker.
    const bool workers_ended = wait_workers_ended(bound);
    // A download the window's end cancelled still kills its curl child and
    // removes its staging directory on its own thread.
    const bool download_ended = models::wait_download_ended(bound);
    if (workers_ended && download_ended && (!others || others(bound))) return status;
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace sonaline
