/*
 * Finds a call's wrapper by exact name in a fixed table and runs it on the calling thread; a
 * destroyed window cancels the download, then calls stop().
 */
#include "dispatch.h"

#include <array>
#include <utility>

#include "model_wrappers.h"
#include "models/commands.h"
#include "session_commands.h"
#include "session_wrappers.h"

namespace sonaline {

namespace {

using Wrapper = void (*)(Call&);

// The size must match the entries: a spare slot would hold an empty name and a null wrapper.
constexpr std::array<std::pair<std::string_view, Wrapper>, 9> COMMANDS{{
    {"start", run_start},
    {"stop", run_stop},
    {"source", run_source},
    {"languages", run_languages},
    {"overlay", run_overlay},
    {"inputs", run_inputs},
    {"installed", run_installed},
    {"download", run_download},
    {"cancel_download", run_cancel_download},
}};

}  // namespace

bool dispatch_command(Call call) {
    for (const auto& [name, wrapper] : COMMANDS) {
        if (call.command == name) {
            // The wrapper works on this local call, so a responder needed after it returns must be
            // moved out; one left inside is settled when the call is destroyed.
            wrapper(call);
            return true;
        }
    }
    return false;
}

void on_window_event(std::string_view /*window*/, WindowEvent event) {
    if (event != WindowEvent::Destroyed) return;
    models::cancel_download();
    stop();
}

}  // namespace sonaline
