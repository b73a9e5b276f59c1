// The page-side library the shell injects at document start in the main frame.
#pragma once

namespace sonaline::shell {

// Name of the script message handler the library posts its calls to.
inline constexpr const char* MESSAGE_HANDLER = "sonaline";

extern const char* const BRIDGE_SCRIPT;

}  // namespace sonaline::shell
