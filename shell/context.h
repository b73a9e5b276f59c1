// Everything the shell needs to open the application: plain data, so it can
// be built on any thread before the window system is touched.
#pragma once

#include "assets.h"
#include "config.h"
#include "icon.h"
#include "result.h"

namespace sonaline::shell {

struct Context {
    AppConfig config;
    Assets assets;
    Icon icon;
};

// Checks that the parts fit together: the entry page is among the assets and
// the icon's pixels match its size.
Result<Context> make_context(AppConfig config, Assets assets, Icon icon);

}  // namespace sonaline::shell
