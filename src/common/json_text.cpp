/*
 * Appends JSON strings and unsigned numbers to the end of a caller's buffer, leaving what is
 * already there. Commas, colons and brackets are up to the caller.
 */
#include "json_text.h"

#include <charconv>

namespace sonaline {

void write_json_string(std::string& buffer, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    buffer.push_back('"');
    for (char c : s) {
        // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up could be negative
        // and pass the control-character test below.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"': buffer += "\\\""; break;
            case '\\': buffer += "\\\\"; break;
            case 0x08: buffer += "\\b"; break;
            case 0x09: buffer += "\\t"; break;
            case 0x0A: buffer += "\\n"; break;
            case 0x0C: buffer += "\\f"; break;
            case 0x0D: buffer += "\\r"; break;
            default:
                if (byte < 0x20) {
                    buffer += "\\u00";
                    buffer.push_back(HEX[byte >> 4]);
                    buffer.push_back(HEX[byte & 0x0F]);
                } else {
                    buffer.push_back(c);
                }
        }
    }
    buffer.push_back('"');
}

void write_json_u64(std::string& buffer, std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
    // always fits. No terminator is written.
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    buffer.append(digits, end);
}

}  // namespace sonaline
