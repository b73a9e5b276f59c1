#include "session_wrappers.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "arguments.h"
#include "capture.h"
#include "session_commands.h"

namespace sonaline {

namespace {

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

std::string utf8_lossy(const char* bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    const std::size_t n = std::strlen(bytes);
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (b < 0x80) length = 1;
        else if (b >= 0xC2 && b <= 0xDF) length = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // A truncated or broken sequence is replaced as one maximal prefix.
        std::size_t valid = 1;
        while (valid < length && i + valid < n) {
            const unsigned char c = s[i + valid];
            const unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
            if (c < lo || c > hi) break;
            ++valid;
        }
        if (valid == length)
            out.append(bytes + i, length);
        else
            out += REPLACEMENT;
        i += valid;
    }
    return out;
}

void run_inputs(Call& call) {
    std::unique_ptr<char, decltype(&std::free)> list(list_inputs(), &std::free);
    call.responder.resolve(list ? utf8_lossy(list.get()) : std::string("[]"));
}

}  // namespace sonaline
