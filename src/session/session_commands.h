// Bodies of the session commands the page sends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_handle.h"
#include "languages.h"
#include "output_channel.h"
#include "result.h"

namespace sonaline {

// Replaces any running session with a new one and spawns its thread.
Result<void> start(const AppHandle& app, bool cc, std::uint64_t session, Languages pair,
                   std::shared_ptr<OutputChannel> output);

// Switches one lane to a new source (uid) or off (no uid); stale requests succeed unchanged.
Result<void> source(std::uint64_t session, std::uint64_t lane, std::uint64_t token,
                    const std::optional<std::string>& uid);

void stop();
void languages(std::uint64_t session, Languages pair);
void overlay(bool enabled);

}  // namespace sonaline
