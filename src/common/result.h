// Success-or-error-text values: command bodies and lookups report failures as
// the human-readable text the page shows, never by throwing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sonaline {

// A type of its own for failure text, so that returning Error{...} selects the failure side even
// when the success type is itself a string.
struct Error {
    std::string text;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Check ok() first: value() on a failed result throws std::bad_variant_access, and so does
    // error() on a successful one.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    // Chosen for std::move(result).value(); it lets move-only values be taken out.
    T&& value() && { return std::get<0>(std::move(state_)); }
    const std::string& error() const { return std::get<1>(state_).text; }

private:
    std::variant<T, Error> state_;
};

// With no value to carry, an empty optional means success, which is also the default state.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.text)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Call only after a failure: on success the optional is empty and dereferencing it is
    // undefined.
    const std::string& error() const { return *error_; }

private:
    std::optional<std::string> error_;
};

}  // namespace sonaline
