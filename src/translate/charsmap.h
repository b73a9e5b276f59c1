// SentencePiece's precompiled normaliser: a double-array trie (darts-clone
// layout) over UTF-8 input whose values index NUL-terminated replacements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace sonaline::translate {

class Charsmap {
public:
    // From the base64 text of a tokenizer.json "precompiled_charsmap".
    static Result<Charsmap> from_base64(std::string_view text);
    // From the decoded blob: a little-endian u32 trie size in bytes, the trie
    // units, then the replacement strings.
    static Result<Charsmap> from_blob(std::string_view blob);

    // Left to right, the longest key matching at each position is replaced;
    // text no key matches is copied one character at a time.
    std::string normalize(std::string_view text) const;

private:
    // Length in bytes of the longest key that prefixes `text`, and its value.
    bool longest_match(std::string_view text, std::size_t& length, std::uint32_t& value) const;

    std::vector<std::uint32_t> units_;
    std::string replacements_;
};

}  // namespace sonaline::translate
