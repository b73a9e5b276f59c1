/*
 * Carries out the session commands, each changing the session under its lock. Starting and
 * stopping move the old session out of the slot before tearing it down, while the other commands
 * change it in place. A source or language request for a session that is no longer current does
 * nothing.
 */
#include "session_commands.h"

#include <system_error>
#include <thread>
#include <utility>

#include "model_dir.h"
#include "publication.h"
#include "segmenter.h"
#include "session.h"
#include "worker.h"
#include "worker_threads.h"

namespace sonaline {

Result<void> start(const AppHandle& app, bool cc, std::uint64_t session, Languages pair,
                   std::shared_ptr<OutputChannel> output) {
    // Both directories are resolved before the lock is taken, so a failure here leaves the running
    // session untouched.
    auto model_dir = translation_model_dir(app);
    if (!model_dir) return Error{model_dir.error()};
    auto resources = app.resource_dir();
    if (!resources) return Error{resources.error()};
    WorkerArgs args{resources.value() / "models", model_dir.value(), session};

    // Held until return, so the new worker cannot reach the session before it is fully set up.
    auto guard = SESSION.lock();
    drop_session(std::exchange(guard.slot(), std::nullopt));
    Session& fresh = guard.slot().emplace();
    fresh.session_id = session;
    fresh.pair = pair;
    fresh.overlay_enabled = cc;
    fresh.output = std::move(output);

    try {
        // Never joined: the worker ends by itself once its session is gone.
        spawn_worker(std::move(args));
    } catch (const std::system_error& e) {
        // A session without its worker would never caption; take it down again.
        drop_session(std::exchange(guard.slot(), std::nullopt));
        return Error{std::string("Could not start the transcription worker: ") + e.what()};
    }
    return {};
}

Result<void> source(std::uint64_t session, std::uint64_t lane, std::uint64_t token,
                    const std::optional<std::string>& uid) {
    if (lane >= 2) return Error{"Unknown source"};
    if (uid) {
        // The uid is passed on as a C string, which would end at the first NUL.
        if (auto nul = uid->find('\0'); nul != std::string::npos)
            return Error{"nul byte found in provided data at position: " + std::to_string(nul)};
    }
    const int index = static_cast<int>(lane);

    auto guard = SESSION.lock();
    Session* s = guard.current(session);
    // Tokens must rise: after 5, both 4 and 5 are ignored and 6 is accepted. A lane begins at 0,
    // so token 0 never passes.
    if (!s || token <= s->tokens[index]) return {};

    s->captures[index].reset();
    remove_lane_jobs(*s, index);
    s->lanes[index].source_reset();
    s->lines[index].reset();
    if (s->overlay_enabled) refresh_overlay(s->lines);
    // From here on_samples drops late audio of the old capture, whose token no longer matches.
    s->tokens[index] = token;
    if (uid) s->captures[index] = Capture(start_capture(token, index, uid->c_str(), &on_samples));
    return {};
}

void stop() {
    auto guard = SESSION.lock();
    drop_session(std::exchange(guard.slot(), std::nullopt));
}

void languages(std::uint64_t session, Languages pair) {
    auto guard = SESSION.lock();
    Session* s = guard.current(session);
    if (!s || s->pair == pair) return;
    s->pair = pair;
    s->lines = HIDDEN_LINES;
    if (s->overlay_enabled) refresh_overlay(s->lines);
    ++s->epoch;
    remove_all_jobs(*s);
    // Captures and tokens stay as they are, so audio goes on arriving in the emptied lanes under
    // new segment numbers.
    for (Lane& lane : s->lanes) lane.language_reset();
}

void overlay(bool enabled) {
    auto guard = SESSION.lock();
    auto& slot = guard.slot();
    if (!slot) return;
    slot->overlay_enabled = enabled;
    // Switching off blanks the panel but keeps the stored lines, so switching on again shows the
    // current ones at once.
    refresh_overlay(enabled ? slot->lines : HIDDEN_LINES);
}

}  // namespace sonaline
