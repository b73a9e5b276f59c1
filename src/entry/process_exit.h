// The end of the process, safe while a session's worker is still running.
#pragma once

#include <chrono>

namespace sonaline {

// How long the process waits for a running worker to end. A transcription in
// hand is short; past this the process ends without running its destructors.
inline constexpr std::chrono::milliseconds WORKER_EXIT_WAIT{2000};

// Stops the session and waits, at most `bound`, for its worker to end, then
// answers `status` for main to return. If the worker is still running, the
// process ends here with `status` without destroying the globals the worker
// uses (the session lock, whisper.cpp's and ONNX Runtime's state).
int end_process(int status, std::chrono::milliseconds bound = WORKER_EXIT_WAIT);

}  // namespace sonaline
