#include "ipc_call.h"

namespace sonaline {

Responder::~Responder() {
    if (answer_) finish(false, "Command " + command_ + " not found");
}

void Responder::finish(bool resolved, const nlohmann::json& value) {
    if (!answer_) return;  // exactly once: later answers are dropped
    auto answer = std::exchange(answer_, nullptr);
    answer(resolved, value);
}

Result<nlohmann::json> parse_arguments_text(std::string_view text) {
    // nlohmann's DOM parser overwrites a repeated key, so the last one wins.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Error{"the arguments are not valid JSON"};
    return value;
}

}  // namespace sonaline
