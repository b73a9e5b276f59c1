// The shell's plain parts: asset lookup, MIME types, context checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context.h"

namespace {

using namespace sonaline::shell;

// The array includes the literal's closing NUL, so it is 16 bytes long for 15 characters. The
// tests here look only at whether the asset is found, not at its bytes.
const unsigned char PAGE[] = "<!doctype html>";

TEST(Assets, MimeTypesFollowTheExtension) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/index.html", "text/html"},
        {"/assets/index-DqU0V9AP.js", "text/javascript"},
        {"/assets/index-CLzTrO5X.css", "text/css"},
        {"/icon.svg", "image/svg+xml"},
        {"/a.b/readme", "application/octet-stream"},  // a dot in a folder is no extension
        {"/archive.JS", "application/octet-stream"},  // extensions are matched exactly
        {"/noext", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

// Lookup does no normalising: a missing or extra slash, other letter case, a dot segment and the
// empty path are all misses, even where a file system might accept them.
TEST(Assets, PathsMatchExactly) {
    Assets assets({{"/index.html", PAGE}});
    EXPECT_NE(assets.find("/index.html"), nullptr);
    for (const char* path : {"index.html", "/index.html/", "/INDEX.HTML", "/./index.html", ""})
        EXPECT_EQ(assets.find(path), nullptr) << path;
}

TEST(Context, TheEntryPageAndTheIconMustFit) {
    // 4 by 4 pixels at four bytes each: 64 bytes.
    static const std::vector<unsigned char> pixels(4 * 4 * 4);
    AppConfig config;
    config.window.page = "index.html";
    Assets assets({{"/index.html", PAGE}});

    // The scheme is left at its default here, and an empty one is refused below, so the default
    // must not be empty.
    EXPECT_TRUE(make_context(config, assets, Icon{4, 4, pixels}));

    struct Case {
        const char* name;
        std::string page;
        Icon icon;
        std::string scheme;
    };
    // Each entry departs from the good context in one respect. A 2 by 4 icon needs 32 bytes but
    // gets 64; a 0 by 0 icon matches its empty pixels and is refused all the same.
    const std::vector<Case> bad{
        {"page not among the assets", "main.html", Icon{4, 4, pixels}, "app"},
        {"icon smaller than its pixels", "index.html", Icon{2, 4, pixels}, "app"},
        {"icon without size", "index.html", Icon{0, 0, {}}, "app"},
        {"no scheme", "index.html", Icon{4, 4, pixels}, ""},
    };
    for (const auto& c : bad) {
        // A fresh copy for each case, so that one case's fault doesn't carry over into the next.
        AppConfig broken = config;
        broken.window.page = c.page;
        broken.scheme = c.scheme;
        auto context = make_context(broken, assets, c.icon);
        EXPECT_FALSE(context) << c.name;
    }
}

}  // namespace
