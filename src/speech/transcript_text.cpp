/*
 * Filters, repairs and joins one job's segments in order; no segments, or only dropped ones, give
 * an empty text, not an error.
 */
#include "transcript_text.h"

#include "unicode_text.h"

namespace sonaline {

Result<std::string> transcript_text(const std::vector<RecognizedSegment>& segments) {
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const RecognizedSegment& segment = segments[i];
        if (!(segment.no_speech_prob < NO_SPEECH_LIMIT)) continue;  // NaN fails the test too
        // The index counts dropped segments too.
        if (!segment.text) return Error{"The speech recogniser gave no text for segment " + std::to_string(i)};
        joined += valid_utf8(*segment.text);
    }
    return std::string(trim_white_space(joined));
}

}  // namespace sonaline
