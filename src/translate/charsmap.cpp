/*
 * Unpacks a base64 character map into a trie and a block of replacement strings, then rewrites
 * text with them. Loading checks the sizes but not the links inside the trie, so longest_match and
 * normalize check each index taken from it before use. Replaced text is not scanned again.
 */
#include "charsmap.h"

#include <cstring>

#include "unicode_text.h"

namespace sonaline::translate {
namespace {

// Collects 6 bits per character and emits a byte once 8 are there; leftover bits are dropped. TQ==
// gives 12 bits: the byte M and 4 bits of padding.
Result<std::string> decode_base64(std::string_view text) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else if (ch == '=' || ch == '\n' || ch == '\r') continue;
        else return Error{"precompiled_charsmap is not base64"};
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// darts-clone unit fields.
bool has_leaf(std::uint32_t unit) { return (unit >> 8) & 1; }
std::uint32_t value_of(std::uint32_t unit) { return unit & 0x7FFFFFFF; }
// Keeping the top bit means a value unit cannot equal a text byte.
std::uint32_t label_of(std::uint32_t unit) { return unit & (0x80000000u | 0xFF); }
// Bit 9 shifts the offset 8 bits further: a field of 3 gives 3, or 3 << 8 = 768 with the bit set.
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

}  // namespace

Result<Charsmap> Charsmap::from_base64(std::string_view text) {
    auto blob = decode_base64(text);
    if (!blob) return Error{blob.error()};
    return from_blob(blob.value());
}

Result<Charsmap> Charsmap::from_blob(std::string_view blob) {
    if (blob.size() < 4) return Error{"precompiled_charsmap is too short"};
    std::uint32_t trie_bytes = 0;
    for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[i]);
    // The 4-byte minimum above keeps the subtraction from wrapping, and a nonzero size guarantees
    // the root unit that longest_match reads.
    if (trie_bytes % 4 != 0 || trie_bytes == 0 || trie_bytes > blob.size() - 4) {
        return Error{"precompiled_charsmap has a malformed trie"};
    }
    Charsmap map;
    map.units_.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < map.units_.size(); ++i) {
        std::uint32_t unit = 0;
        for (int b = 3; b >= 0; --b) unit = (unit << 8) | static_cast<unsigned char>(blob[4 + i * 4 + b]);
        map.units_[i] = unit;
    }
    map.replacements_ = std::string(blob.substr(4 + trie_bytes));
    return map;
}

bool Charsmap::longest_match(std::string_view text, std::size_t& length, std::uint32_t& value) const {
    bool found = false;
    std::size_t pos = offset_of(units_[0]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) break;
        pos ^= c;
        if (pos >= units_.size()) break;
        const std::uint32_t unit = units_[pos];
        if (label_of(unit) != c) break;
        pos ^= offset_of(unit);
        if (pos >= units_.size()) break;
        if (has_leaf(unit)) {
            // Walking on after a hit lets a longer key overwrite this one.
            found = true;
            length = i + 1;
            // With the offset applied, pos is the slot of label 0, which holds the value.
            value = value_of(units_[pos]);
        }
    }
    return found;
}

std::string Charsmap::normalize(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (longest_match(text.substr(at), length, value) && value < replacements_.size()) {
            const char* start = replacements_.data() + value;
            // The bound stops at the end of the table if the last string has no NUL; an empty
            // replacement deletes the key.
            out.append(start, strnlen(start, replacements_.size() - value));
            at += length;
        } else {
            const std::size_t n = next_code_point(text, at).length;
            out.append(text.substr(at, n));
            at += n;
        }
    }
    return out;
}

}  // namespace sonaline::translate
