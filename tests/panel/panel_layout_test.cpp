#include "panel_layout.h"

#include <gtest/gtest.h>

#include <tuple>

namespace sonaline::panel {
namespace {

// Measured heights with fractions, so the rounding up shows: 24, 28 and 14.
double fake_height(LabelKind kind) {
    switch (kind) {
        case LabelKind::translation: return 23.2;
        case LabelKind::text: return 27.5;
        case LabelKind::source: return 13.01;
    }
    return 0;
}

CaptionLine line(std::string text, std::optional<std::string> translation = std::nullopt) {
    return {std::move(text), std::move(translation)};
}

struct Expected {
    std::size_t lane;
    LabelKind kind;
    double y;
    double height;
    bool operator==(const Expected&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Expected& e) {
    const char* kinds[] = {"translation", "text", "source"};
    return out << "{lane " << e.lane << ", " << kinds[int(e.kind)] << ", y " << e.y << ", h " << e.height << "}";
}

struct LayoutCase {
    const char* name;
    CaptionLines lines;
    Rect visible;  // bottom-left based
    std::optional<Point> previous;
    Rect frame;
    std::vector<Expected> labels;
};

constexpr Rect SCREEN{0, 0, 1280, 800};
constexpr auto T = LabelKind::translation;
constexpr auto X = LabelKind::text;
constexpr auto S = LabelKind::source;

void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class LayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, PlacesLabelsAndFrame) {
    const auto& c = GetParam();
    std::vector<double> widths;
    std::vector<LabelKind> measured;
    const MeasureLabel measure = [&](LabelKind kind, std::string_view, double width) {
        widths.push_back(width);
        measured.push_back(kind);
        return fake_height(kind);
    };
    const auto plan = plan_panel(c.lines, measure, c.visible, c.previous);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->frame, c.frame);
    std::vector<Expected> labels;
    std::vector<LabelKind> kinds;
    for (const auto& label : plan->labels) {
        labels.push_back({label.lane, label.kind, label.frame.y, label.frame.height});
        kinds.push_back(label.kind);
        EXPECT_EQ(label.frame.x, 24);
        EXPECT_EQ(label.frame.width, c.frame.width - 48);
    }
    EXPECT_EQ(labels, c.labels);
    // Each label measured once, at the label width, in the order of the labels.
    EXPECT_EQ(widths, std::vector<double>(plan->labels.size(), c.frame.width - 48));
    EXPECT_EQ(measured, kinds);
}

INSTANTIATE_TEST_SUITE_P(
    Panel, LayoutTest,
    testing::Values(
        // 16 + h + 4 + h1 + 4 + h2 + 4 + 10 with h 24, h1 28, h2 14; centred, 36 above the bottom.
        LayoutCase{"one_line_with_translation", {line("hello", "你好"), std::nullopt}, SCREEN, std::nullopt,
                   {170, 36, 940, 104}, {{0, T, 16, 24}, {0, X, 44, 28}, {0, S, 76, 14}}},
        // Lane 1 at the bottom, the 10-point gap, lane 0 on top.
        LayoutCase{"two_lanes", {line("system"), line("mic")}, SCREEN, std::nullopt,
                   {170, 36, 940, 136}, {{1, X, 16, 28}, {1, S, 48, 14}, {0, X, 76, 28}, {0, S, 108, 14}}},
        LayoutCase{"empty_text_skipped_with_its_translation", {line("", "译文"), line("mic", "")}, SCREEN,
                   std::nullopt, {170, 36, 940, 76}, {{1, X, 16, 28}, {1, S, 48, 14}}},
        // Every index above 0 is a microphone line; the highest index is lowest.
        LayoutCase{"three_elements", {std::nullopt, line("a"), line("b")}, SCREEN, std::nullopt,
                   {170, 36, 940, 136}, {{2, X, 16, 28}, {2, S, 48, 14}, {1, X, 76, 28}, {1, S, 108, 14}}},
        // W = min(V.width - 40, 940) on both sides of 980.
        LayoutCase{"narrow_screen", {line("a"), std::nullopt}, {0, 0, 979, 800}, std::nullopt,
                   {20, 36, 939, 76}, {{0, X, 16, 28}, {0, S, 48, 14}}},
        LayoutCase{"screen_of_980", {line("a"), std::nullopt}, {0, 0, 980, 800}, std::nullopt,
                   {20, 36, 940, 76}, {{0, X, 16, 28}, {0, S, 48, 14}}},
        // Centred in a frame that does not start at the origin.
        LayoutCase{"offset_visible_frame", {line("a"), std::nullopt}, {100, 50, 1280, 700}, std::nullopt,
                   {270, 86, 940, 76}, {{0, X, 16, 28}, {0, S, 48, 14}}},
        // A later update keeps the bottom-left corner and grows upward.
        LayoutCase{"keeps_previous_origin", {line("a", "b"), line("c", "d")}, SCREEN, Point{300, 200},
                   {300, 200, 940, 192},
                   {{1, T, 16, 24}, {1, X, 44, 28}, {1, S, 76, 14}, {0, T, 104, 24}, {0, X, 132, 28}, {0, S, 164, 14}}},
        LayoutCase{"clamped_at_bottom_left", {line("a"), std::nullopt}, {10, 20, 1280, 800}, Point{-50, -20},
                   {10, 20, 940, 76}, {{0, X, 16, 28}, {0, S, 48, 14}}},
        LayoutCase{"clamped_at_top_right", {line("a"), std::nullopt}, {10, 20, 1280, 800}, Point{2000, 2000},
                   {350, 744, 940, 76}, {{0, X, 16, 28}, {0, S, 48, 14}}},
        // Taller than the frame: as tall as the frame, labels still measured
        // from the bottom, so the top ones lie beyond the top edge.
        LayoutCase{"taller_than_visible_frame", {line("a", "b"), line("c", "d")}, {0, 0, 1280, 120}, Point{0, 30},
                   {0, 0, 940, 120},
                   {{1, T, 16, 24}, {1, X, 44, 28}, {1, S, 76, 14}, {0, T, 104, 24}, {0, X, 132, 28}, {0, S, 164, 14}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Layout, NothingToShowWithoutText) {
    int calls = 0;
    const MeasureLabel measure = [&](LabelKind, std::string_view, double) { return ++calls, 10.0; };
    for (const CaptionLines& lines : {CaptionLines{}, CaptionLines{std::nullopt, std::nullopt},
                                      CaptionLines{line("", "only a translation"), line("")}})
        EXPECT_FALSE(plan_panel(lines, measure, SCREEN, std::nullopt).has_value());
    EXPECT_EQ(calls, 0);
}

TEST(Layout, LabelTextsAndLaneStyles) {
    const MeasureLabel measure = [](LabelKind kind, std::string_view, double) { return fake_height(kind); };
    const auto plan = plan_panel({line("text 0", "translation 0"), line("text 1")}, measure, SCREEN, std::nullopt);
    ASSERT_TRUE(plan);
    std::vector<std::tuple<std::size_t, std::string>> texts;
    for (const auto& label : plan->labels) texts.emplace_back(label.lane, label.text);
    EXPECT_EQ(texts, (std::vector<std::tuple<std::size_t, std::string>>{
                         {1, "text 1"}, {1, "MICROPHONE"}, {0, "translation 0"}, {0, "text 0"}, {0, "COMPUTER AUDIO"}}));
    EXPECT_EQ(lane_style(0).colour, (Colour{1.0, 0.86, 0.15, 1.0}));
    EXPECT_EQ(lane_style(1).colour, (Colour{1.0, 0.95, 0.72, 1.0}));
    EXPECT_EQ(lane_style(7).source_label, "MICROPHONE");
}

// The toolkit's work area is top-left based: a panel at the bottom of a work
// area that ends 30 pixels above the screen's bottom edge (a bottom bar).
TEST(Layout, ConvertsOnceToTopLeftCoordinates) {
    const Rect workarea{0, 0, 1280, 770};  // top-left based
    const MeasureLabel measure = [](LabelKind kind, std::string_view, double) { return fake_height(kind); };
    const auto plan = plan_panel({line("a"), std::nullopt}, measure, flip(workarea), std::nullopt);
    ASSERT_TRUE(plan);
    const Rect on_screen = flip(plan->frame);
    EXPECT_EQ(on_screen, (Rect{170, 770 - 36 - 76, 940, 76}));
    EXPECT_EQ(flip(on_screen), plan->frame);
}

}  // namespace
}  // namespace sonaline::panel
