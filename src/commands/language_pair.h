// The "pair" argument: spoken language and optional translation target.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc_call.h"
#include "languages.h"
#include "result.h"

namespace sonaline {

// Object form {"from","to"} or array form [from, to]; the error is the unframed detail.
Result<Languages> parse_pair(std::string_view command, const CallArguments& arguments);
// "en" or "zh", as a string or as a single-key map with a null value.
Result<Language> parse_language(const nlohmann::json& value);

}  // namespace sonaline
