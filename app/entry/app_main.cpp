#include "app_main.h"

#include <string_view>

#include "desktop_exec.h"
#include "self_test.h"

namespace sonaline {

int app_main(std::span<char* const> arguments) {
    // Exactly "--check-models" as the first argument; anything after it is ignored.
    if (arguments.size() > 1 && std::string_view(arguments[1]) == "--check-models") return check_models();
    return start_desktop(arguments);
}

}  // namespace sonaline
