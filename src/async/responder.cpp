/*
 * Carries one call's two answer callbacks and sees that the call is settled a single time. The
 * first resolve or reject takes both callbacks out, which marks the object as answered; a move
 * hands them over and leaves the source answered too. Destroying or overwriting an unanswered
 * object settles its call through abandon().
 */
#include "async/responder.h"

#include <utility>

namespace sonaline::async {

Responder::Responder(Answer resolve, Answer reject, std::string unanswered_text)
    : resolve_(std::move(resolve)), reject_(std::move(reject)), unanswered_text_(std::move(unanswered_text)) {}

Responder::Responder(Answer resolve, Answer reject, std::function<void()> unanswered)
    : resolve_(std::move(resolve)), reject_(std::move(reject)), unanswered_(std::move(unanswered)) {}

// A moved-from std::function may still hold its target, so exchange() empties the source;
// otherwise its destructor could settle the call a second time.
Responder::Responder(Responder&& other) noexcept
    : resolve_(std::exchange(other.resolve_, nullptr)),
      reject_(std::exchange(other.reject_, nullptr)),
      unanswered_text_(std::move(other.unanswered_text_)),
      unanswered_(std::exchange(other.unanswered_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call held so far is settled before its callbacks are overwritten.
        abandon();
        resolve_ = std::exchange(other.resolve_, nullptr);
        reject_ = std::exchange(other.reject_, nullptr);
        unanswered_text_ = std::move(other.unanswered_text_);
        unanswered_ = std::exchange(other.unanswered_, nullptr);
    }
    return *this;
}

Responder::~Responder() { abandon(); }

void Responder::resolve(const nlohmann::json& value) { answer(true, value); }
void Responder::reject(const nlohmann::json& value) { answer(false, value); }

void Responder::answer(bool resolved, const nlohmann::json& value) {
    if (answered()) return;
    // Taken out first so an answer that throws or re-enters still counts as given.
    Answer resolve = std::exchange(resolve_, nullptr);
    Answer reject = std::exchange(reject_, nullptr);
    Answer& chosen = resolved ? resolve : reject;
    if (chosen) chosen(value);
}

void Responder::abandon() noexcept {
    if (answered()) return;
    try {
        if (unanswered_) {
            // Cleared first, so the object already counts as answered while the callback runs.
            resolve_ = reject_ = nullptr;
            std::exchange(unanswered_, nullptr)();
        } else {
            reject(unanswered_text_);
        }
    } catch (...) {
    }
}

}  // namespace sonaline::async
