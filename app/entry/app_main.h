// The mode switch between the offline self-test and the desktop application.
#pragma once

#include <span>

namespace sonaline {

// Exit status of the self-test; for the desktop mode it replaces the process
// with the desktop executable (start_desktop) and returns only if that fails.
int app_main(std::span<char* const> arguments);

// The desktop application, run by the desktop executable; returns its exit status.
int run_desktop();

}  // namespace sonaline
