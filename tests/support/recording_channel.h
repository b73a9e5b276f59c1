// An output channel that keeps every message it is sent.
#pragma once

#include <chrono>
#include <condition_variable>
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
        arrived_.notify_all();
        return accepts_;
    }

    // Waits (bounded) until at least n messages have arrived.
    bool wait_for(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, bound, [&] { return messages_.size() >= n; });
    }

    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    bool accepts_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> messages_;
};

}  // namespace fake
