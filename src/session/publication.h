// The one place where a lane's caption leaves the pipeline: the session's
// current line, the floating panel and the page's channel.
#pragma once

#include <optional>
#include <string_view>

#include "caption.h"
#include "session.h"

namespace sonaline {

// SESSION must be held. Replaces the lane's line (a status clears it),
// refreshes the panel when enabled, then sends one event; the send's outcome
// is ignored.
void emit_caption(Session& session, int lane, std::optional<CaptionRow> row,
                  std::optional<std::string_view> status);

// Hands the overlay lines text to the panel.
void refresh_overlay(const OverlayLines& lines);

}  // namespace sonaline
