// An output channel that keeps every message it is sent.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "output_channel.h"

namespace fake {

class RecordingChannel : public sonaline::OutputChannel {
public:
    explicit RecordingChannel(bool accepts = true) : accepts_(accepts) {}

    bool send(std::string_view json) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(json);
        return accepts_;
    }

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    bool accepts_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

}  // namespace fake
