// The capture tasks behind start_capture and stop_capture: one thread per
// started capture that creates the lane's capture object, forwards its
// chunks to the callback and tears it down when cancelled or ended.
#pragma once

#include <chrono>
#include <cstddef>

namespace capture {

// How many capture tasks have not ended yet. Tests wait for zero so that no
// callback can follow, and so does the process before it ends.
std::size_t live_tasks();
bool wait_tasks_ended(std::chrono::milliseconds bound);

}  // namespace capture
