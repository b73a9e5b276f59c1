// The answer side of one command call: resolved or rejected exactly once.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace sonaline::async {

// What a call dropped without an answer is rejected with, unless its maker
// chose another text, so the page's promise always settles.
inline constexpr const char* UNANSWERED_TEXT = "The command ended without an answer";

class Responder {
public:
    using Answer = std::function<void(const nlohmann::json&)>;

    Responder(Answer resolve, Answer reject, std::string unanswered_text = UNANSWERED_TEXT);
    // Dropped unanswered, it calls `unanswered` instead of rejecting: for a
    // maker that settles such calls itself.
    Responder(Answer resolve, Answer reject, std::function<void()> unanswered);
    Responder(Responder&& other) noexcept;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Only the first answer is delivered; later ones are dropped.
    void resolve(const nlohmann::json& value);
    void reject(const nlohmann::json& value);
    bool answered() const { return !resolve_ && !reject_; }

private:
    void answer(bool resolved, const nlohmann::json& value);
    void abandon() noexcept;

    Answer resolve_;
    Answer reject_;
    std::string unanswered_text_;
    std::function<void()> unanswered_;
};

}  // namespace sonaline::async
