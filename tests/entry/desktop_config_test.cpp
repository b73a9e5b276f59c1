// Whether WebDriver may take the program's window: only when the tests ask
// for it with exactly "1".
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop_config.h"

namespace {

constexpr const char* AUTOMATION = "SONALINE_ALLOW_AUTOMATION";

}  // namespace

TEST(DesktopConfig, AutomationOnlyForExactlyOne) {
    struct Case {
        const char* value;  // nullptr: not set
        bool allowed;
    };
    for (const Case c : {Case{"1", true}, Case{nullptr, false}, Case{"0", false}, Case{"", false},
                         Case{"true", false}, Case{"yes", false}, Case{"10", false}, Case{" 1", false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) ::setenv(AUTOMATION, c.value, 1);
        else ::unsetenv(AUTOMATION);
        EXPECT_EQ(sonaline::desktop_config().allow_automation, c.allowed);
    }
    ::unsetenv(AUTOMATION);
}
