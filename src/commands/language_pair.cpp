/*
 * Turns the "pair" argument into a Languages value, from an object with named members or from a
 * positional array. parse_pair picks the reader by JSON type; both readers take the spoken
 * language through parse_language and the target through parse_target, which adds null as a legal
 * value. The first failure ends the parse and its text goes back unchanged, so the order of checks
 * decides which error is shown.
 */
#include "language_pair.h"

#include "arguments.h"
#include "json_describe.h"

namespace sonaline {

namespace {

constexpr std::string_view LANGUAGE_NAMES = "`en` or `zh`";
constexpr std::string_view PAIR_LENGTH = "struct Languages with 2 elements";

Result<Language> language_named(std::string_view name) {
    if (name == "en") return Language::en;
    if (name == "zh") return Language::zh;
    return Error{unknown_variant(name, LANGUAGE_NAMES)};
}

// Null succeeds with an empty optional, meaning no translation; any other value must pass
// parse_language.
Result<std::optional<Language>> parse_target(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<Language>{};
    auto language = parse_language(value);
    if (!language) return Error{language.error()};
    return std::optional<Language>{language.value()};
}

// A missing "to" leaves the target empty, the same as null. Members with other names are ignored.
Result<Languages> parse_object(const nlohmann::json& object) {
    Languages pair;
    auto from = object.find("from");
    if (from != object.end()) {
        auto language = parse_language(*from);
        if (!language) return Error{language.error()};
        pair.from = language.value();
    }
    if (auto to = object.find("to"); to != object.end()) {
        auto target = parse_target(*to);
        if (!target) return Error{target.error()};
        pair.to = target.value();
    }
    // A bad "to" is reported before a missing "from".
    if (from == object.end()) return Error{missing_field("from")};
    return pair;
}

Result<Languages> parse_array(const nlohmann::json& array) {
    if (array.empty()) return Error{invalid_length(0, PAIR_LENGTH)};
    auto from = parse_language(array[0]);
    if (!from) return Error{from.error()};
    // Checked after the first element has parsed, so ["fr"] reports the unknown variant and ["en"]
    // reports length 1.
    if (array.size() == 1) return Error{invalid_length(1, PAIR_LENGTH)};
    auto to = parse_target(array[1]);
    if (!to) return Error{to.error()};
    // Extra elements are reported last: ["en", "zh", 1] fails with length 3, but a bad second
    // element wins over the length.
    if (array.size() > 2) return Error{invalid_length(array.size(), "fewer elements in array")};
    return Languages{from.value(), to.value()};
}

}  // namespace

Result<Language> parse_language(const nlohmann::json& value) {
    if (value.is_string()) return language_named(value.get_ref<const std::string&>());
    if (value.is_object()) {
        if (value.size() != 1) return Error{invalid_value("map", "map with a single key")};
        auto member = value.begin();
        auto language = language_named(member.key());
        if (!language) return language;
        // The key is judged before its value: {"fr": 1} reports the unknown variant, {"en": 1} the
        // wrong type.
        if (!member.value().is_null()) return Error{invalid_type(member.value(), "unit")};
        return language;
    }
    return Error{invalid_type(value, "string or map")};
}

Result<Languages> parse_pair(std::string_view command, const CallArguments& arguments) {
    auto value = lookup_argument(command, arguments, "pair");
    if (!value) return Error{value.error()};
    const nlohmann::json& pair = *value.value();
    if (pair.is_object()) return parse_object(pair);
    if (pair.is_array()) return parse_array(pair);
    return Error{invalid_type(pair, "struct Languages")};
}

}  // namespace sonaline
