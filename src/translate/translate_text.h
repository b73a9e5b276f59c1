// Translating one caption: sentence pieces, each encoded, run through the
// encoder once and decoded greedily, then joined with single spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "translator.h"

namespace sonaline::translate {

inline constexpr std::int64_t DECODER_START_ID = 65000;
inline constexpr std::int64_t DECODER_END_ID = 0;

// The most tokens generated for a piece whose encoding has n ids.
constexpr std::size_t decode_limit(std::size_t n) { return (3 * n < 88 ? 3 * n : 88) + 8; }

// The text cut after every sentence mark (. ! ? and their full-width forms),
// each piece trimmed of white space, empty pieces dropped.
std::vector<std::string_view> split_sentences(std::string_view text);

// The index of the greatest value among all but the last, in IEEE 754 total
// order, the highest index winning ties. `row` holds at least two values.
std::size_t choose_token(std::span<const float> row);

Result<std::string> translate_text(const Translator& translator, std::string_view text);

}  // namespace sonaline::translate
