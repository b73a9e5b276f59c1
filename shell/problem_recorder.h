// Under automation only: a record of what went wrong on the page, for tests.
#pragma once

#include <webkit2/webkit2.h>

namespace sonaline::shell {

// Before any of the page's own script runs, keeps every content-policy
// violation, uncaught error and unhandled rejection of the main frame in
// window.__sonalineProblems (texts), where a WebDriver session reads them.
void record_page_problems(WebKitUserContentManager* manager);

}  // namespace sonaline::shell
