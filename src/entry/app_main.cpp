#include "app_main.h"

#include <cstdio>
#include <string_view>

#include "self_test.h"

namespace sonaline {

int app_main(std::span<char* const> arguments) {
    // Exactly "--check-models" as the first argument; anything after it is ignored.
    if (arguments.size() > 1 && std::string_view(arguments[1]) == "--check-models") return check_models();
    return run_desktop();
}

int run_desktop() {
    // Unrecoverable start-up error: the desktop shell is not part of this build yet.
    std::fprintf(stderr, "desktop runtime: the desktop window is not available in this build yet\n");
    return 101;
}

}  // namespace sonaline
