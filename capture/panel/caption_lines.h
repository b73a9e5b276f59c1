// The overlay lines text the core hands to show_overlay: a JSON array whose
// index is the lane (0 computer audio, any other the microphone), each element
// a caption row object or null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonaline::panel {

struct CaptionLine {
    std::string text;
    std::optional<std::string> translation;  // absent or JSON null: none

    bool operator==(const CaptionLine&) const = default;
};

using CaptionLines = std::vector<std::optional<CaptionLine>>;

// Strict reading: anything but an array of null-or-object elements with a
// string "text" and a null-or-string "translation" gives the empty array, which
// hides the panel. Other keys of the objects ("id", "rev", "final") are ignored.
CaptionLines decode_caption_lines(std::string_view bytes);

// True when at least one present line has a non-empty text, the one condition
// under which the panel is shown.
bool has_visible_text(const CaptionLines& lines);

}  // namespace sonaline::panel
