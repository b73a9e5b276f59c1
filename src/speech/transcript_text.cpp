#include "transcript_text.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sonaline {

std::string valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        // Gives U+FFFD for each maximal ill-formed subpart (and for U+FFFD itself).
        U8_NEXT_OR_FFFD(s, i, length, c);
        if (c == 0xFFFD) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

std::string trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, next, length, c);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV_OR_FFFD(s, begin, previous, c);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = previous;
    }
    return std::string(text.substr(begin, end - begin));
}

Result<std::string> transcript_text(const std::vector<RecognizedSegment>& segments) {
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const RecognizedSegment& segment = segments[i];
        if (!(segment.no_speech_prob < NO_SPEECH_LIMIT)) continue;  // NaN fails the test too
        if (!segment.text) return Error{"The speech recogniser gave no text for segment " + std::to_string(i)};
        joined += valid_utf8(*segment.text);
    }
    return trim_white_space(joined);
}

}  // namespace sonaline
