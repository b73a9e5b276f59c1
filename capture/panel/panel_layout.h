// The panel's geometry as a pure function of the lines, the measured label
// heights, the visible frame and the panel's previous origin, so it is tested
// without a display. Coordinates here are bottom-left based with y growing
// upward (the panel is laid out from its bottom edge); flip() converts to and
// from the toolkit's top-left coordinates.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caption_lines.h"

namespace sonaline::panel {

inline constexpr double OVERLAY_MAX_WIDTH = 940;
inline constexpr double OVERLAY_LABEL_INSET = 24;
inline constexpr double OVERLAY_LINE_GAP = 10;
inline constexpr double OVERLAY_BOTTOM_OFFSET = 36;
inline constexpr double SCREEN_MARGIN = 40;
inline constexpr double BOTTOM_MARGIN = 16;
inline constexpr double LABEL_SPACING = 4;
inline constexpr double CORNER_RADIUS = 16;
inline constexpr int MAX_LABEL_LINES = 3;

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// Mirrors a rectangle between top-left (y down) and bottom-left (y up)
// coordinates of the same plane; applying it twice gives the rectangle back.
Rect flip(const Rect& rect);

enum class LabelKind { translation, text, source };

struct Colour {
    double red, green, blue, alpha;
    bool operator==(const Colour&) const = default;
};

struct LaneStyle {
    std::string_view source_label;
    Colour colour;
};

// Lane 0 is the computer audio; every other index is the microphone.
LaneStyle lane_style(std::size_t lane);

struct LabelPlan {
    std::size_t lane = 0;
    LabelKind kind = LabelKind::text;
    std::string text;
    Rect frame;  // inside the panel, bottom-left based
};

struct PanelPlan {
    Rect frame;  // on screen, bottom-left based
    std::vector<LabelPlan> labels;
};

// Height of a label holding `text` at `width`, at most three lines; rounded up
// by plan_panel. Called once per label, in the order of PanelPlan::labels, so
// a caller can keep what it measured for drawing.
using MeasureLabel = std::function<double(LabelKind kind, std::string_view text, double width)>;

// min(visible width - 40, 940).
double panel_width(const Rect& visible);

// The whole layout of one shown update: labels bottom-up (highest lane first,
// so lane 0 ends on top), the height capped at the visible frame, the origin
// kept from `previous_origin` (or centred 36 above the bottom when there is
// none) and clamped into the visible frame. nullopt when no line has text.
std::optional<PanelPlan> plan_panel(const CaptionLines& lines, const MeasureLabel& measure, const Rect& visible,
                                    std::optional<Point> previous_origin);

}  // namespace sonaline::panel
