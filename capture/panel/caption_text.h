// What a caption label actually lays out: one paragraph of printable text of
// bounded length, whatever the recogniser, the translator or the overlay text
// handed in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonaline::panel {

// Far more than three lines of the narrowest glyphs at the widest panel, and
// far below the length at which Pango stops wrapping and ellipsizing.
inline constexpr std::size_t MAX_LABEL_CHARACTERS = 4000;

// Line and paragraph breaks (LF, CR, VT, FF, NEL, U+2028, U+2029) and tabs
// become a space, since Pango's three-line limit counts per paragraph; other
// control characters (C0, DEL, C1, NUL included) are dropped. Text beyond
// MAX_LABEL_CHARACTERS code points is cut and ends in "…". `text` is valid
// UTF-8 (the overlay decoder rejects anything else).
std::string label_text(std::string_view text);

}  // namespace sonaline::panel
