// Stands in for the shell's side of one command call: records every answer
// the responder delivers, so a test can wait for it and see that it came once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "async/responder.h"

struct Answer {
    bool resolved;
    nlohmann::json value;
};

class CallAnswer {
public:
    // A dropped responder rejects with unanswered_text, as the shell's would.
    sonaline::async::Responder responder(std::string unanswered_text = sonaline::async::UNANSWERED_TEXT) {
        auto state = state_;
        auto record = [state](bool resolved) {
            return [state, resolved](const nlohmann::json& v) {
                std::lock_guard lock(state->mutex);
                if (state->count++ == 0) state->answer = Answer{resolved, v};
                state->changed.notify_all();
            };
        };
        return sonaline::async::Responder(record(true), record(false), std::move(unanswered_text));
    }

    std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, limit, [&] { return state_->count > 0; });
        return state_->answer;
    }

    int count() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Answer> answer;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
