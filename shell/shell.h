// A small webview shell: one GTK window with a WebKit view on embedded assets,
// the page's command calls handed to one replaceable handler, channels from
// native code to the page, and window-event listeners.
//
//     shell::Builder builder;                 // defaults: knows no command
//     builder.invoke_handler(handle_call);    // bool(Call): false = unknown name
//     builder.on_window_event(listener);
//     auto ran = std::move(builder).run(std::move(context));   // blocks in the event loop
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "context.h"
#include "ipc_call.h"
#include "result.h"
#include "window_event.h"

namespace sonaline::shell {

// Takes each call on the main thread. Returning false (or letting the call go
// unanswered) rejects it with "Command {} not found".
using CommandHandler = std::function<bool(Call)>;
using WindowEventListener = std::function<void(std::string_view window, WindowEvent event)>;

class Builder {
public:
    Builder();

    Builder& invoke_handler(CommandHandler handler);
    Builder& on_window_event(WindowEventListener listener);
    // What calls carry as their application handle; the default resolves the
    // resources beside the executable and the data directory under XDG.
    Builder& app_handle(std::shared_ptr<const AppHandle> app);
    // Runs on the main thread when the connection to the display breaks,
    // after the listeners have had Destroyed; the process then ends with
    // status 1, since the event loop cannot go on.
    Builder& on_display_lost(std::function<void()> handler);

    // Opens the window, serves the page and runs the event loop on the calling
    // thread until the window is destroyed. SIGTERM, SIGINT and SIGHUP close
    // the window as the user would. An error when the window system
    // cannot be reached; GTK allows this once per process.
    Result<void> run(Context context) &&;

private:
    CommandHandler handler_;
    std::vector<WindowEventListener> listeners_;
    std::shared_ptr<const AppHandle> app_;
    std::function<void()> display_lost_;
};

}  // namespace sonaline::shell
