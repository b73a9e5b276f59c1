// The mode switch between the offline self-test and the desktop application.
#pragma once

#include <span>

namespace sonaline {

// Exit status of the chosen mode.
int app_main(std::span<char* const> arguments);

// The desktop application; returns its exit status.
int run_desktop();

}  // namespace sonaline
