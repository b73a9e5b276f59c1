// The session's transcription worker: takes jobs oldest first, transcribes
// them, publishes the rows that are still current and translates them for the
// session's target.
#pragma once

#include <cstdint>
#include <filesystem>

#include "caption.h"
#include "result.h"
#include "session.h"
#include "worker_parts.h"

namespace sonaline {

inline constexpr std::uint64_t ROW_ID_STRIDE = 1000000;
inline constexpr const char* INFERENCE_FAILED = "Local inference failed. Check the installed models or reinstall.";

// What a taken job is checked against before its rows are published.
struct JobStamp {
    std::uint64_t session_id = 0;
    int lane = 0;
    std::uint64_t token = 0;
    std::uint64_t epoch = 0;
};

// Publishes the row if the stamp is still current; true when it is worth
// translating (final, or no newer job of its lane is waiting).
bool publish(const JobStamp& stamp, const CaptionRow& row);

// The worker's loop; success means its session ended or was replaced.
Result<void> run_inference(std::uint64_t session_id, const std::filesystem::path& models_dir,
                           const std::filesystem::path& translation_model_dir, const WorkerParts& parts);

// The body of the worker thread: on failure, tells the page on both lanes and ends the session.
void inference_thread(WorkerArgs args);

}  // namespace sonaline
