// The page's right-click menu without the browser's page actions.
#pragma once

#include <webkit2/webkit2.h>

namespace sonaline::shell {

// Keeps the editing and copying entries only: reloading or leaving the page
// would orphan a running session (its captures go on with no page to show or
// stop them), and the window opens and saves nothing of its own accord.
void limit_context_menu(WebKitWebView* view);

}  // namespace sonaline::shell
