/*
 * Stacks the caption labels upward from the panel's bottom edge, then places the panel on screen.
 * plan_panel walks the lanes from the highest index down, measures each label through the caller's
 * callback and moves a running y past it; the last y gives the panel's height. Nothing is kept
 * between calls, so equal inputs and measurements give equal plans.
 */
#include "panel_layout.h"

#include <algorithm>
#include <cmath>

namespace sonaline::panel {

// The anchor moves to the opposite edge as the axis turns over: y 100 with height 50 becomes -150,
// and a second flip gives 100 again.
Rect flip(const Rect& rect) { return {rect.x, -(rect.y + rect.height), rect.width, rect.height}; }

LaneStyle lane_style(std::size_t lane) {
    if (lane == 0) return {"COMPUTER AUDIO", {1.0, 0.86, 0.15, 1.0}};
    return {"MICROPHONE", {1.0, 0.95, 0.72, 1.0}};
}

double panel_width(const Rect& visible) {
    // A window needs a positive size even on an absurdly narrow work area.
    return std::max(std::min(visible.width - SCREEN_MARGIN, OVERLAY_MAX_WIDTH), 1.0);
}

std::optional<PanelPlan> plan_panel(const CaptionLines& lines, const MeasureLabel& measure, const Rect& visible,
                                    std::optional<Point> previous_origin) {
    if (!has_visible_text(lines)) return std::nullopt;
    const double width = panel_width(visible);
    const double label_width = std::max(width - 2 * OVERLAY_LABEL_INSET, 1.0);
    PanelPlan plan;
    auto add = [&](std::size_t lane, LabelKind kind, std::string text, double y, double height) {
        plan.labels.push_back({lane, kind, std::move(text), {OVERLAY_LABEL_INSET, y, label_width, height}});
    };
    auto height_of = [&](LabelKind kind, std::string_view text) { return std::ceil(measure(kind, text, label_width)); };

    double y = BOTTOM_MARGIN;
    // Without a translation, text of height 30 and a source label of height 14 land at y 16 and 50
    // and leave y at 68; the next row then starts at 78.
    for (std::size_t index = lines.size(); index-- > 0;) {
        const auto& line = lines[index];
        if (!line || line->text.empty()) continue;
        if (y > BOTTOM_MARGIN) y += OVERLAY_LINE_GAP;
        if (line->translation && !line->translation->empty()) {
            const double h = height_of(LabelKind::translation, *line->translation);
            add(index, LabelKind::translation, *line->translation, y, h);
            y += h + LABEL_SPACING;
        }
        const double h1 = height_of(LabelKind::text, line->text);
        add(index, LabelKind::text, line->text, y, h1);
        const std::string source(lane_style(index).source_label);
        const double h2 = height_of(LabelKind::source, source);
        y += h1 + LABEL_SPACING;
        add(index, LabelKind::source, source, y, h2);
        y += h2 + LABEL_SPACING;
    }
    const double height = std::min(y + OVERLAY_LINE_GAP, visible.height);

    // An earlier origin wins over centring, so a dragged panel stays where it was put.
    Point origin = previous_origin.value_or(
        Point{visible.x + visible.width / 2 - width / 2, visible.y + OVERLAY_BOTTOM_OFFSET});
    // Lower bound first, then upper: the panel is never larger than the frame,
    // so both hold afterwards.
    origin.x = std::min(std::max(origin.x, visible.x), visible.x + visible.width - width);
    origin.y = std::min(std::max(origin.y, visible.y), visible.y + visible.height - height);
    plan.frame = {origin.x, origin.y, width, height};
    return plan;
}

}  // namespace sonaline::panel
