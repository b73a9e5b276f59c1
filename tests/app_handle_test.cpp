/*
 * Checks how the application's directories are derived: the data directory from two environment
 * values, the resources from the executable's path, and the translation model directory from an
 * app handle. The derivations are mostly fed plain values or a fake app, so the results do not
 * depend on the machine.
 */
#include <gtest/gtest.h>

#include "app_handle.h"
#include "model_dir.h"
#include "support/fake_app.h"

using namespace sonaline;

TEST(AppHandle, DataDirectoryFollowsXdgThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;  // nullptr: an error
    };
    // An absolute first value wins. When it is missing, relative or empty, the home value is used
    // with .local/share added; when that is no absolute path either, the result is an error.
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data/com.auralyne.desktop"},
        {nullptr, "/home/u", "/home/u/.local/share/com.auralyne.desktop"},
        {"relative/data", "/home/u", "/home/u/.local/share/com.auralyne.desktop"},
        {"", "/home/u", "/home/u/.local/share/com.auralyne.desktop"},
        {nullptr, nullptr, nullptr},
        {"relative", "also-relative", nullptr},
    };
    for (const auto& c : cases) {
        auto dir = data_dir_from_environment(c.xdg, c.home);
        if (c.expected) {
            ASSERT_TRUE(dir.ok()) << dir.error();
            EXPECT_EQ(dir.value(), c.expected);
        } else {
            ASSERT_FALSE(dir.ok());
            // Only a fragment of the message is fixed, so its wording may change around it.
            EXPECT_NE(dir.error().find("application data directory"), std::string::npos);
        }
    }
}

TEST(AppHandle, ResourcesSitBesideTheExecutable) {
    auto dir = resource_dir_for_executable("/opt/sonaline/bin/sonaline");
    ASSERT_TRUE(dir.ok());
    // The last directory of the executable's path, bin, is replaced by Resources. A bare file name
    // has no such parent to go by and must fail.
    EXPECT_EQ(dir.value(), "/opt/sonaline/Resources");
    EXPECT_FALSE(resource_dir_for_executable("sonaline").ok());
}

TEST(AppHandle, DesktopHandleResolvesForThisProcess) {
    DesktopAppHandle app;
    auto resources = app.resource_dir();
    ASSERT_TRUE(resources.ok()) << resources.error();
    EXPECT_EQ(resources.value().filename(), "Resources");
}

TEST(AppHandle, TranslationModelDirectoryOrTheShellsError) {
    fake::FakeApp app;
    app.data = std::filesystem::path("/d/com.auralyne.desktop");
    auto dir = translation_model_dir(app);
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir.value(), "/d/com.auralyne.desktop/models/opus-mt-zh-en");

    // The handle's own error has to come through unchanged, not wrapped in another text.
    app.data = Error{"no home"};
    auto failed = translation_model_dir(app);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no home");
}
