// UTF-8 walking, repair and the Unicode White_Space property, for text that
// comes from outside: recognised speech, device names, tokenizer input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonaline {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes taken from the input, at least 1
};

// The code point starting at `at` (which must be inside `text`). A malformed or
// truncated sequence reads as U+FFFD taking one byte, so every byte is consumed.
CodePoint next_code_point(std::string_view text, std::size_t at);

void append_utf8(std::string& out, char32_t c);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD:
// the speech recogniser can cut a multi-byte character in two, and device
// names come from the system as they are.
std::string valid_utf8(std::string_view bytes);

bool is_white_space(char32_t c);

// Without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace sonaline
