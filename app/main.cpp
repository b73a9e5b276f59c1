// Process entry: the mode switch, with only what the self-test needs linked
// in. The desktop mode replaces this process with the desktop executable.
#include <csignal>
#include <span>

#include "app_main.h"

int main(int argc, char** argv) {
    // A write to a closed pipe should fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return sonaline::app_main(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
