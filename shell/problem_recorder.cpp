/*
 * Injects a script that collects page failures as short texts in one array on window.
 */
#include "problem_recorder.h"

namespace sonaline::shell {

namespace {

// The final true on the error listener selects the capture phase: a failed script or image load
// does not bubble, so window sees it only that way. Such an event has no message, hence src or
// href.
constexpr const char* RECORDER_SCRIPT = R"JS((() => {
  const problems = [];
  Object.defineProperty(window, "__sonalineProblems", { value: problems });
  document.addEventListener("securitypolicyviolation", (e) =>
    problems.push(`policy: ${e.violatedDirective} blocked ${e.blockedURI || "inline content"}`));
  window.addEventListener("error", (e) => problems.push(`error: ${e.message || e.target?.src || e.target?.href || "?"}`), true);
  window.addEventListener("unhandledrejection", (e) => problems.push(`rejection: ${e.reason}`));
})();)JS";

}  // namespace

void record_page_problems(WebKitUserContentManager* manager) {
    WebKitUserScript* script = webkit_user_script_new(RECORDER_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager holds its own reference, so the creating one is released.
    webkit_user_script_unref(script);
}

}  // namespace sonaline::shell
