#include "ipc_call.h"

namespace sonaline {

std::string unknown_command_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

Result<nlohmann::json> parse_arguments_text(std::string_view text) {
    // nlohmann's DOM parser overwrites a repeated key, so the last one wins.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Error{"the arguments are not valid JSON"};
    return value;
}

}  // namespace sonaline
