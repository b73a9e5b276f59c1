/*
 * Finds embedded files by exact path and derives the content type they are served with from the
 * path's extension.
 */
#include "assets.h"

#include <array>
#include <utility>

namespace sonaline::shell {

// A linear scan, so the first of two equal paths wins. The result points into the vector and is
// valid only as long as its contents stay put.
const Asset* Assets::find(std::string_view path) const {
    for (const auto& asset : assets_)
        if (asset.path == path) return &asset;
    return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
    // Module scripts load only with a JavaScript type, so this must not guess.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> TYPES{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
        {".map", "application/json"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: in "/v1.2/readme" the dot is at 3 and
    // the slash at 5, so the fallback type applies.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto extension = path.substr(dot);
        for (const auto& [known, type] : TYPES)
            if (extension == known) return type;
    }
    return "application/octet-stream";
}

}  // namespace sonaline::shell
