// Compact JSON writing straight into one byte buffer, one pass, no document tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonaline {

// Appends s as a JSON string: quotes, backslashes and U+0000..U+001F escaped,
// every other byte (the solidus, U+007F and non-ASCII UTF-8 included) unchanged.
void write_json_string(std::string& buffer, std::string_view s);

// Plain decimal digits, no sign, quotes or leading zeros.
void write_json_u64(std::string& buffer, std::uint64_t value);

}  // namespace sonaline
