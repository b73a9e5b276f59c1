#include "caption_text.h"

#include <algorithm>

namespace sonaline::panel {

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

enum class Treatment { keep, space, drop };

Treatment treatment_of(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
        case U'\u0085': case U'\u2028': case U'\u2029':
            return Treatment::space;
        default:
            break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return Treatment::drop;
    return Treatment::keep;
}

// Length in bytes of the sequence starting with `lead`; 1 for a stray byte,
// which then passes through as it is.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

char32_t decode(std::string_view sequence) {
    const auto byte = [&](std::size_t i) { return char32_t(static_cast<unsigned char>(sequence[i])); };
    switch (sequence.size()) {
        case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        case 4: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
        default: return byte(0);
    }
}

}  // namespace

std::string label_text(std::string_view text) {
    std::string result;
    result.reserve(std::min(text.size(), MAX_LABEL_CHARACTERS * 4));
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
        const std::string_view sequence = text.substr(at, length);
        at += length;
        const Treatment treatment = treatment_of(decode(sequence));
        if (treatment == Treatment::drop) continue;
        if (kept == MAX_LABEL_CHARACTERS) {
            result += ELLIPSIS;
            break;
        }
        ++kept;
        if (treatment == Treatment::space)
            result += ' ';
        else
            result += sequence;
    }
    return result;
}

}  // namespace sonaline::panel
