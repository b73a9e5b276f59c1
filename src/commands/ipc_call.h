// One command call as the shell delivers it, and the ways it can be answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "async/responder.h"
#include "output_channel.h"

namespace sonaline {

// Answers a call exactly once. The shell makes each call's responder so that
// one let go unanswered is rejected with "Command {} not found", which is what
// the dispatcher relies on for unknown names.
using Responder = async::Responder;

// The rejection text of a call its maker lets go unanswered.
std::string unknown_command_text(std::string_view command);

// Turns a channel the page created into something the core can send to.
class ChannelOpener {
public:
    virtual ~ChannelOpener() = default;
    virtual std::shared_ptr<OutputChannel> open_channel(std::uint64_t id) = 0;
};

// The page passes its channels as the string "__CHANNEL__:<id>".
inline constexpr std::string_view CHANNEL_PREFIX = "__CHANNEL__:";

// The arguments as a parsed JSON value, or the raw bytes the page sent instead.
using CallArguments = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Call {
    std::string command;
    CallArguments arguments;
    std::shared_ptr<const AppHandle> app;
    std::shared_ptr<ChannelOpener> channels;
    Responder responder;
};

// Parses the page's argument text: a repeated key keeps its last occurrence,
// and an integer beyond 64 bits becomes a float instead of wrapping.
Result<nlohmann::json> parse_arguments_text(std::string_view text);

}  // namespace sonaline
