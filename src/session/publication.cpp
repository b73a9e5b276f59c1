/*
 * Publishes a caption change: the lane's line is stored first, because the panel is redrawn from
 * the stored lines of both lanes, and the event goes out last.
 */
#include "publication.h"

#include "capture.h"

namespace sonaline {

void emit_caption(Session& session, int lane, std::optional<CaptionRow> row,
                  std::optional<std::string_view> status) {
    // Copied, since the same row is moved into the event below.
    session.lines[lane] = row;
    if (session.overlay_enabled) refresh_overlay(session.lines);
    const std::string text = write_event_json(CaptionEvent{
        .session = session.session_id,
        .token = session.tokens[lane],
        .source = SOURCE_NAMES[lane],
        .status = status,
        .row = std::move(row),
    });
    if (session.output) (void)session.output->send(text);
}

void refresh_overlay(const OverlayLines& lines) {
    // JSON escapes U+0000, so the text holds no NUL before its terminator.
    const std::string text = write_lines_json(lines);
    show_overlay(text.c_str());
}

}  // namespace sonaline
