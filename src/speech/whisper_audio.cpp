/*
 * Zero-fills the whole buffer first, so copying the samples after the lead-in leaves the silence
 * around them.
 */
#include "whisper_audio.h"

#include <algorithm>

namespace sonaline {

std::vector<float> whisper_audio(const std::vector<float>& samples) {
    std::vector<float> audio(std::max(LEAD_IN_SAMPLES + samples.size(), MIN_WINDOW_SAMPLES), 0.0f);
    std::copy(samples.begin(), samples.end(), audio.begin() + LEAD_IN_SAMPLES);
    return audio;
}

}  // namespace sonaline
