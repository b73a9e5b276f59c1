// From whisper.cpp's segments to a caption's text: drop the segments that are
// likely no speech, repair the bytes, join and trim.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace sonaline {

inline constexpr float NO_SPEECH_LIMIT = 0.75f;

struct RecognizedSegment {
    float no_speech_prob = 0.0f;
    std::optional<std::string> text;  // absent: whisper.cpp gave no text
};

// The kept segments (no-speech probability below NO_SPEECH_LIMIT; NaN is not
// below it), each made valid UTF-8 and appended without separator, then
// trimmed. A kept segment without text is an error.
Result<std::string> transcript_text(const std::vector<RecognizedSegment>& segments);

}  // namespace sonaline
