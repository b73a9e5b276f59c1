// What the transcription worker asks of a speech recogniser: the kept,
// trimmed text of one job's samples. The real one runs whisper.cpp; tests
// that need exact timing put a scripted one in its place.
#pragma once

#include <string>
#include <vector>

#include "languages.h"
#include "result.h"

namespace sonaline {

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual Result<std::string> transcribe(const std::vector<float>& samples, Language spoken) = 0;
    // Where the recogniser runs ("CPU", "GPU Vulkan0 (…)"), or empty for a stand-in.
    virtual std::string device() const { return {}; }
};

}  // namespace sonaline
