// The JSON reader's words for values and mismatches, as argument errors show them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sonaline {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view variant, std::string_view expected);
std::string missing_field(std::string_view field);

}  // namespace sonaline
