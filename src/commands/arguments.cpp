/*
 * Reads typed values out of a call's arguments and turns each failure into a framed rejection
 * text. lookup_argument finds the raw JSON value or gives an unframed reason; most reader methods
 * then check the type themselves, while pair() leaves lookup and checking to parse_pair. The
 * pointers handed around point into the call's own arguments, so the call must outlive their use.
 */
#include "arguments.h"

#include <charconv>

#include "json_describe.h"
#include "language_pair.h"

namespace sonaline {

std::string frame_argument_error(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
           std::string(detail);
}

Result<const nlohmann::json*> lookup_argument(std::string_view command, const CallArguments& arguments,
                                              std::string_view key, bool optional) {
    const auto* json = std::get_if<nlohmann::json>(&arguments);
    if (!json)
        return Error{"command " + std::string(command) + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload"};
    // Valid JSON that is not an object, such as an array, falls through and is treated as if the
    // key were missing.
    if (json->is_object()) {
        if (auto it = json->find(key); it != json->end()) return &*it;
    }
    // A null pointer means the key is absent; a key that holds JSON null gives a pointer to that
    // null value instead.
    if (optional) return static_cast<const nlohmann::json*>(nullptr);
    return Error{"command " + std::string(command) + " missing required key " + std::string(key)};
}

Error ArgumentReader::framed(std::string_view key, std::string_view detail) const {
    return Error{frame_argument_error(key, call_.command, detail)};
}

Result<bool> ArgumentReader::boolean(std::string_view key) const {
    auto value = lookup_argument(call_.command, call_.arguments, key);
    if (!value) return framed(key, value.error());
    if (!value.value()->is_boolean()) return framed(key, invalid_type(*value.value(), "a boolean"));
    return value.value()->get<bool>();
}

Result<std::uint64_t> ArgumentReader::u64(std::string_view key) const {
    auto value = lookup_argument(call_.command, call_.arguments, key);
    if (!value) return framed(key, value.error());
    const nlohmann::json& v = *value.value();
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // So -5 is a wrong value, "invalid value: integer `-5`, expected u64", while 5.0 is a wrong
    // type and is not converted.
    if (v.is_number_integer())  // only negative integers are stored signed
        return framed(key, invalid_value(describe_json_value(v), "u64"));
    return framed(key, invalid_type(v, "u64"));
}

Result<std::optional<std::string>> ArgumentReader::optional_text(std::string_view key) const {
    auto value = lookup_argument(call_.command, call_.arguments, key, /*optional=*/true);
    if (!value) return framed(key, value.error());
    const nlohmann::json* v = value.value();
    // An absent key and an explicit null both mean no text; an empty string remains a present
    // value.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return framed(key, invalid_type(*v, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
}

Result<Languages> ArgumentReader::pair(std::string_view key) const {
    // The key is used just to frame the error; parse_pair is not told it.
    auto pair = parse_pair(call_.command, call_.arguments);
    if (!pair) return framed(key, pair.error());
    return pair;
}

Result<std::shared_ptr<OutputChannel>> ArgumentReader::channel(std::string_view key) const {
    auto value = lookup_argument(call_.command, call_.arguments, key);
    if (!value) return framed(key, value.error());
    const nlohmann::json& v = *value.value();
    std::uint64_t id = 0;
    bool is_reference = false;
    if (v.is_string()) {
        std::string_view text = v.get_ref<const std::string&>();
        if (text.starts_with(CHANNEL_PREFIX)) {
            text.remove_prefix(CHANNEL_PREFIX.size());
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
            // The whole rest must be the number: "__CHANNEL__:7" gives id 7, "__CHANNEL__:7x"
            // stops before the end, and a value beyond 64 bits sets ec.
            is_reference = ec == std::errc{} && end == text.data() + text.size() && !text.empty();
        }
    }
    std::shared_ptr<OutputChannel> channel;
    // A null opener, or one that returns null, ends in the same text as a malformed reference.
    if (is_reference && call_.channels) channel = call_.channels->open_channel(id);
    if (!channel) return framed(key, "expected a channel reference");
    return channel;
}

}  // namespace sonaline
