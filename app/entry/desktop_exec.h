// The desktop mode's way in: the desktop application lives in its own
// executable beside this one, so that the self-test maps none of its
// libraries (GTK, WebKitGTK, PulseAudio, ...).
#pragma once

#include <span>

namespace sonaline {

inline constexpr const char* DESKTOP_EXECUTABLE = "sonaline-desktop";

// Replaces this process with DESKTOP_EXECUTABLE from this executable's own
// directory (never a PATH search), with the same arguments and environment,
// so the pid, signals, standard streams and exit status stay the program's.
// Returns only when that fails: after "desktop runtime: ..." on standard
// error, with status 101.
int start_desktop(std::span<char* const> arguments);

}  // namespace sonaline
