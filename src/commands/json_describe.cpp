/*
 * Builds the texts that say what was wrong with a JSON value. describe_json_value names the
 * value's kind and, for scalars, its content, with floats and strings formatted by the two local
 * helpers. invalid_type puts that description into a sentence itself, while the other builders
 * take finished pieces of text and insert them unescaped.
 */
#include "json_describe.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "unicode_text.h"

namespace sonaline {

namespace {

// The shortest digits that read back as the same double, written out in
// plain notation (no exponent), with a decimal point always shown: 1e23 is
// "100000000000000000000000.0", not its exact binary value.
std::string float_text(double value) {
    // NaN and infinity have no exponent part, so they must leave before the search for 'e' below.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The longest result has a sign, 17 digits, a point and an exponent like "e-308", 24
    // characters in all, so the conversion cannot run out of room.
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    // "-d.ddde+XX": sign, digits without the point, decimal exponent.
    const bool negative = text.front() == '-';
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so '+' is skipped and '-' is left in.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    // The point goes after digit number exponent + 1.
    const long point = static_cast<long>(exponent) + 1;
    const long count = static_cast<long>(digits.size());
    std::string out = negative ? "-" : "";
    // 0.0015 is "1.5e-03": digits "15", point -2, so two zeros go in before the digits.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        // 1e23 has the single digit "1" and point 24, so 23 zeros follow. Zero arrives as "0e+00"
        // and becomes "0.0".
        out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
    } else {
        // 123.25 has digits "12325" and point 3, which splits them into "123" and "25".
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Quoted, with every control character (C0, DEL and C1) escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Walks by code point, not by byte, so that the C1 range is tested on decoded values and not
    // on the bytes of longer sequences. The loop relies on next.length being above zero.
    for (std::size_t at = 0; at < s.size();) {
        const CodePoint next = next_code_point(s, at);
        const char32_t cp = next.value;
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    char escape[16];
                    std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(cp));
                    out += escape;
                } else {
                    // Copies the original bytes, so nothing has to be encoded again.
                    out.append(s.substr(at, next.length));
                }
        }
        at += next.length;
    }
    return out + "\"";
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
    using nlohmann::json;
    // Arrays, objects and binary values are named by kind alone, which keeps the text short
    // however large they are.
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
        case json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::binary: return "byte array";
        case json::value_t::discarded: break;
    }
    return "unknown value";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// Takes a ready description instead of the JSON value, so the caller decides how the offending
// value is worded.
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

// Unlike its neighbours it has no colon: a length of 3 begins "invalid length 3, expected ".
std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view variant, std::string_view expected) {
    return "unknown variant `" + std::string(variant) + "`, expected " + std::string(expected);
}

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

}  // namespace sonaline
