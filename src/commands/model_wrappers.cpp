#include "model_wrappers.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "arguments.h"
#include "async/runtime.h"
#include "models/commands.h"

namespace sonaline {

namespace {

// The call's own responder, shared by the body's responder and by the catch
// around the body, so that an exception ending the task rejects the call with
// its own text instead of leaving it to the shell's "not found".
class GuardedAnswer : public std::enable_shared_from_this<GuardedAnswer> {
public:
    explicit GuardedAnswer(Responder call) : call_(std::move(call)) {}

    // What the body answers through. Dropped unanswered while the body runs,
    // it waits for the body's outcome; dropped later (by a continuation), it
    // rejects at once.
    Responder for_body() {
        auto self = shared_from_this();
        return Responder([self](const nlohmann::json& v) { self->answer(true, v); },
                         [self](const nlohmann::json& v) { self->answer(false, v); },
                         [self] { self->dropped(); });
    }

    template <class Body>
    void run(Body&& body) {
        try {
            std::forward<Body>(body)(for_body());
        } catch (const std::exception& e) {
            answer(false, e.what());
        } catch (...) {
            answer(false, "The command failed");
        }
        std::lock_guard lock(mutex_);
        body_running_ = false;
        if (dropped_) call_.reject(async::UNANSWERED_TEXT);
    }

private:
    void answer(bool resolved, const nlohmann::json& value) {
        std::lock_guard lock(mutex_);
        resolved ? call_.resolve(value) : call_.reject(value);
    }
    void dropped() {
        std::lock_guard lock(mutex_);
        if (body_running_)
            dropped_ = true;
        else
            call_.reject(async::UNANSWERED_TEXT);
    }

    std::mutex mutex_;
    Responder call_;
    bool body_running_ = true;
    bool dropped_ = false;
};

template <class Body>
void answer_guarded(Responder call, Body&& body) {
    std::make_shared<GuardedAnswer>(std::move(call))->run(std::forward<Body>(body));
}

}  // namespace

void run_installed(Call& call) {
    auto& runtime = async::shared_runtime();
    runtime.spawn([&runtime, call = std::move(call)]() mutable {
        answer_guarded(std::move(call.responder), [&](Responder reply) {
            models::installed(runtime, *call.app, std::move(reply));
        });
    });
}

void run_download(Call& call) {
    auto& runtime = async::shared_runtime();
    runtime.spawn([&runtime, call = std::move(call)]() mutable {
        Responder responder = std::move(call.responder);
        answer_guarded(std::move(responder), [&](Responder reply) {
            auto progress = ArgumentReader(call).channel("progress");
            if (!progress) return reply.reject(progress.error());
            models::download(runtime, *call.app, std::move(progress).value(), std::move(reply));
        });
    });
}

void run_cancel_download(Call& call) {
    models::cancel_download();
    call.responder.resolve(nullptr);
}

}  // namespace sonaline
