// Without a display there is no monitor: an update with text hides (makes
// nothing) instead of failing.
#include <gtest/gtest.h>

#include "caption_panel.h"

namespace sonaline::panel {
namespace {

TEST(PanelWithoutDisplay, TextMakesNoWindow) {
    decodeAndShow(R"([{"text":"hello","translation":null},null])");
    EXPECT_EQ(CaptionPanel::shared().window(), nullptr);
    EXPECT_EQ(CaptionPanel::shared().shown_plan(), nullptr);
}

}  // namespace
}  // namespace sonaline::panel
