// The end of the process, safe while a session's worker is still running.
#pragma once

#include <chrono>
#include <functional>

namespace sonaline {

// How long the process waits for a running worker to end. A transcription in
// hand is short; past this the process ends without running its destructors.
inline constexpr std::chrono::milliseconds WORKER_EXIT_WAIT{2000};

// Waits, at most the given time, for something else that still runs (the
// capture module's tasks); true when it has ended.
using ExitWait = std::function<bool(std::chrono::milliseconds)>;

// Stops the session and waits, at most `bound` each, for its worker, a model
// download (cancelled when the window went) and `others` to end, then
// answers `status` for main to return. If anything is still running, the
// process ends here with `status` without destroying the globals it uses
// (the session lock, the capture module's log and task count, whisper.cpp's
// and ONNX Runtime's state).
int end_process(int status, std::chrono::milliseconds bound = WORKER_EXIT_WAIT, const ExitWait& others = {});

}  // namespace sonaline
