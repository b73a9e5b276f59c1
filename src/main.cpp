// Process entry.
#include <csignal>
#include <span>

#include "app_main.h"
#include "worker_parts.h"

int main(int argc, char** argv) {
    // A write to a closed pipe should fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    sonaline::set_worker_parts(sonaline::real_worker_parts());
    return sonaline::app_main(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
}
