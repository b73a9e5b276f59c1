// The body that each session's own thread runs, registered by the program.
// start() spawns one thread per session with it; until the program registers
// one, sessions queue jobs that nobody takes.
#pragma once

#include <functional>

#include "session.h"

namespace sonaline {

using SessionThreadBody = std::function<void(WorkerArgs)>;

void set_session_thread_body(SessionThreadBody body);
SessionThreadBody session_thread_body();

}  // namespace sonaline
