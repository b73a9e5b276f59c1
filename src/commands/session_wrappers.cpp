/*
 * Connects calls from the page to the session functions. Each wrapper that takes arguments reads
 * them one at a time through ArgumentReader and rejects the call at the first bad one, so the
 * session function runs only when all of them are valid. The reading order therefore decides which
 * error the page sees when several are wrong. Commands with no value to return resolve with null.
 */
#include "session_wrappers.h"

#include <cstdlib>
#include <memory>

#include "arguments.h"
#include "capture.h"
#include "session_commands.h"
#include "unicode_text.h"

namespace sonaline {

namespace {

// Success resolves with null, since a void result has nothing to send; failure rejects with the
// error text.
void answer(Call& call, const Result<void>& result) {
    if (result)
        call.responder.resolve(nullptr);
    else
        call.responder.reject(result.error());
}

}  // namespace

void run_start(Call& call) {
    ArgumentReader args(call);
    auto cc = args.boolean("cc");
    if (!cc) return call.responder.reject(cc.error());
    auto session = args.u64("session");
    if (!session) return call.responder.reject(session.error());
    auto pair = args.pair("pair");
    if (!pair) return call.responder.reject(pair.error());
    auto output = args.channel("output");
    if (!output) return call.responder.reject(output.error());
    // The channel is moved out of its Result, handing it over to start; output must not be used
    // afterwards.
    answer(call, start(*call.app, cc.value(), session.value(), pair.value(), std::move(output).value()));
}

void run_stop(Call& call) {
    stop();
    call.responder.resolve(nullptr);
}

void run_source(Call& call) {
    ArgumentReader args(call);
    auto session = args.u64("session");
    if (!session) return call.responder.reject(session.error());
    auto lane = args.u64("lane");
    if (!lane) return call.responder.reject(lane.error());
    auto token = args.u64("token");
    if (!token) return call.responder.reject(token.error());
    auto uid = args.optional_text("uid");
    if (!uid) return call.responder.reject(uid.error());
    answer(call, source(session.value(), lane.value(), token.value(), uid.value()));
}

void run_languages(Call& call) {
    ArgumentReader args(call);
    auto session = args.u64("session");
    if (!session) return call.responder.reject(session.error());
    auto pair = args.pair("pair");
    if (!pair) return call.responder.reject(pair.error());
    // No result is taken here, so the call resolves with null once both arguments are valid.
    languages(session.value(), pair.value());
    call.responder.resolve(nullptr);
}

void run_overlay(Call& call) {
    ArgumentReader args(call);
    auto enabled = args.boolean("enabled");
    if (!enabled) return call.responder.reject(enabled.error());
    overlay(enabled.value());
    call.responder.resolve(nullptr);
}

void run_inputs(Call& call) {
    // The list is a C string owned by this function; it must be released with std::free, which the
    // deleter does on every way out.
    std::unique_ptr<char, decltype(&std::free)> list(list_inputs(), &std::free);
    // A null list answers as the text "[]". The reply is a string holding JSON text, not a parsed
    // array, and is repaired to valid UTF-8 first.
    call.responder.resolve(list ? valid_utf8(list.get()) : std::string("[]"));
}

}  // namespace sonaline
