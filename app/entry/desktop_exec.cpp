#include "desktop_exec.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_handle.h"

namespace sonaline {

int start_desktop(std::span<char* const> arguments) {
    auto executable = executable_path();
    if (!executable) {
        std::fprintf(stderr, "desktop runtime: cannot find this program's path: %s\n", executable.error().c_str());
        return 101;
    }
    const std::string desktop = (executable.value().parent_path() / DESKTOP_EXECUTABLE).string();
    std::vector<char*> argv(arguments.begin(), arguments.end());
    argv.push_back(nullptr);
    // Nothing buffered may be written twice or lost across the exec.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(desktop.c_str(), argv.data());
    const int error = errno;
    std::fprintf(stderr, "desktop runtime: cannot start %s: %s\n", desktop.c_str(), std::strerror(error));
    return 101;
}

}  // namespace sonaline
