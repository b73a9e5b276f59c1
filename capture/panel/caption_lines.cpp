/*
 * Decodes the overlay's JSON array into caption rows and tells whether there is text to show.
 * Decoding is all or nothing: malformed JSON or one element of the wrong shape gives an empty
 * list.
 */
#include "caption_lines.h"

#include <nlohmann/json.hpp>

namespace sonaline::panel {

namespace {

std::optional<CaptionLines> read_lines(const nlohmann::json& document) {
    if (!document.is_array()) return std::nullopt;
    CaptionLines lines;
    lines.reserve(document.size());
    for (const auto& element : document) {
        if (element.is_null()) {
            // A null keeps its place as an empty row: [null,{"text":"Hi"}] gives two rows, the
            // second without a translation.
            lines.emplace_back();
            continue;
        }
        if (!element.is_object()) return std::nullopt;
        const auto text = element.find("text");
        if (text == element.end() || !text->is_string()) return std::nullopt;
        CaptionLine line{text->get<std::string>(), std::nullopt};
        // A missing or null translation means none; any other non-string value rejects the whole
        // document.
        if (const auto translation = element.find("translation"); translation != element.end()) {
            if (translation->is_string())
                line.translation = translation->get<std::string>();
            else if (!translation->is_null())
                return std::nullopt;
        }
        lines.emplace_back(std::move(line));
    }
    return lines;
}

}  // namespace

CaptionLines decode_caption_lines(std::string_view bytes) {
    // No exceptions out of the parser: malformed text is an ordinary input here.
    const auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded()) return {};
    return read_lines(document).value_or(CaptionLines{});
}

// A row with a translation but empty text does not count as visible.
bool has_visible_text(const CaptionLines& lines) {
    for (const auto& line : lines)
        if (line && !line->text.empty()) return true;
    return false;
}

}  // namespace sonaline::panel
