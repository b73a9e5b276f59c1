// Takes typed arguments out of a call, with the shell's and the JSON reader's
// texts for whatever is missing or mistyped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc_call.h"
#include "languages.h"
#include "result.h"

namespace sonaline {

// The value under key, or the unframed reason it is not there. A missing key
// gives nullptr only when optional is set.
Result<const nlohmann::json*> lookup_argument(std::string_view command, const CallArguments& arguments,
                                              std::string_view key, bool optional = false);

// "invalid args `{key}` for command `{command}`: {detail}"
std::string frame_argument_error(std::string_view key, std::string_view command, std::string_view detail);

class ArgumentReader {
public:
    explicit ArgumentReader(const Call& call) : call_(call) {}

    // Each returns the framed rejection text on failure.
    Result<bool> boolean(std::string_view key) const;
    Result<std::uint64_t> u64(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<Languages> pair(std::string_view key) const;
    Result<std::shared_ptr<OutputChannel>> channel(std::string_view key) const;

private:
    Error framed(std::string_view key, std::string_view detail) const;
    const Call& call_;
};

}  // namespace sonaline
