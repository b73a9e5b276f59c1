// The GTK side of Builder::run.
#pragma once

#include "shell.h"

namespace sonaline::shell {

Result<void> run_window(Context context, CommandHandler handler, std::vector<WindowEventListener> listeners,
                        std::shared_ptr<const AppHandle> app, std::function<void()> display_lost);

}  // namespace sonaline::shell
