// Builds calls the way the shell would and records how each was answered.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "call_answer.h"
#include "fake_app.h"
#include "ipc_call.h"
#include "recording_channel.h"

namespace fake {

// Opens a recording channel for any id; remembers each.
class RecordingOpener : public sonaline::ChannelOpener {
public:
    std::shared_ptr<sonaline::OutputChannel> open_channel(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        auto& channel = channels_[id];
        if (!channel) channel = std::make_shared<RecordingChannel>();
        return channel;
    }
    std::shared_ptr<RecordingChannel> channel(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        return channels_[id];
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> channels_;
};

class CallHarness {
public:
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

    // A call whose answers land in the returned record.
    std::pair<sonaline::Call, CallAnswer> make(const std::string& command, sonaline::CallArguments arguments) {
        CallAnswer answer;
        auto responder = answer.responder(sonaline::unknown_command_text(command));
        return {sonaline::Call{command, std::move(arguments), app, opener, std::move(responder)}, answer};
    }

    std::pair<sonaline::Call, CallAnswer> make_json(const std::string& command, const std::string& text) {
        auto parsed = sonaline::parse_arguments_text(text);
        if (!parsed) throw std::runtime_error("bad test JSON: " + text);
        return make(command, parsed.value());
    }
};

}  // namespace fake
