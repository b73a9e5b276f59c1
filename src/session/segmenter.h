// Cuts each lane's audio into 20 ms frames, tells speech from silence by mean
// energy and turns utterances into transcription jobs.
#pragma once

#include <cstdint>
#include <vector>

#include "session.h"

namespace sonaline {

inline constexpr std::size_t FRAME_SAMPLES = 320;
inline constexpr float SPEECH_THRESHOLD = 9.0e-6f;  // mean square; an RMS of 0.003
inline constexpr std::uint64_t PREROLL_SAMPLES = 3200;
inline constexpr std::uint64_t END_SILENCE_SAMPLES = 8000;
inline constexpr std::uint64_t MIN_SPEECH_SAMPLES = 2000;  // more than 1,999 speech samples
inline constexpr std::uint64_t PARTIAL_STEP_SAMPLES = 19200;
inline constexpr std::uint64_t MAX_SEGMENT_SAMPLES = 112000;

inline constexpr const char* CAPTURE_UNAVAILABLE =
    "Capture unavailable. Check permissions and select the source again.";

// Mean energy of one frame: 32-bit squares summed one by one in sample order.
float frame_energy(const float* frame);

// Runs one frame through the lane's state; a job it decides on is appended to jobs.
void process_frame(Lane& lane, int lane_index, const float* frame, std::vector<SpeechJob>& jobs);

}  // namespace sonaline

// The sample callback handed to start_capture.
extern "C" void on_samples(std::uint64_t token, std::int32_t lane, const float* samples,
                           std::int32_t count);
