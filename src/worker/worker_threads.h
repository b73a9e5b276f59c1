// The session workers' threads. They are detached, but counted, so that the
// process can let a running one end before its globals are destroyed.
#pragma once

#include <chrono>

#include "session.h"

namespace sonaline {

// Starts the session's worker on a detached thread; throws std::system_error
// when the thread cannot be created.
void spawn_worker(WorkerArgs args);

// Waits, at most `bound`, until no worker thread runs any more; true when none does.
bool wait_workers_ended(std::chrono::milliseconds bound);

}  // namespace sonaline
