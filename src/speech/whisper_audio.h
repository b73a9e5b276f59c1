// The audio handed to whisper.cpp for one job.
#pragma once

#include <cstddef>
#include <vector>

namespace sonaline {

inline constexpr std::size_t LEAD_IN_SAMPLES = 3200;     // 0.2 s at 16 kHz
inline constexpr std::size_t MIN_WINDOW_SAMPLES = 19200;  // 1.2 s

// LEAD_IN_SAMPLES zeros, the job's samples, then zeros up to
// MIN_WINDOW_SAMPLES in all: max(3200 + n, 19200) samples.
std::vector<float> whisper_audio(const std::vector<float>& samples);

}  // namespace sonaline
