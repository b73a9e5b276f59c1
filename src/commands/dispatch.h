// The one handler through which the shell delivers the page's nine commands,
// and the hook that ends the session when the window goes away.
#pragma once

#include <string_view>

#include "ipc_call.h"

namespace sonaline {

// False only for an unknown command name: the call is then let go unanswered
// and the shell rejects it as not found. Every other call is answered here or
// by a task it was handed to.
bool dispatch_command(Call call);

enum class WindowEvent { Destroyed, Other };

void on_window_event(std::string_view window, WindowEvent event);

}  // namespace sonaline
