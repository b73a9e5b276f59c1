// The desktop application: the command handler and the window hook handed to
// the shell, the context built on its own thread, then the event loop.
#include <cstdio>
#include <cstdlib>

#include "app_main.h"
#include "context_thread.h"
#include "desktop_config.h"
#include "dispatch.h"
#include "process_exit.h"
#include "shell.h"

namespace sonaline {

int run_desktop() {
    // The floating panel positions itself with X11 calls; Wayland sessions run
    // the program through XWayland. A backend the user chose is kept.
    setenv("GDK_BACKEND", "x11", 0);

    shell::Builder builder;
    builder.invoke_handler(dispatch_command);
    builder.on_window_event([](std::string_view window, shell::WindowEvent event) {
        on_window_event(window, event == shell::WindowEvent::Destroyed ? WindowEvent::Destroyed : WindowEvent::Other);
    });
    // The window went with the display: the same cleanup as a close, then
    // the shell ends the process with status 1.
    builder.on_display_lost([] {
        std::fputs("desktop runtime: the display connection was lost\n", stderr);
        std::fflush(stderr);
        (void)end_process(1);
    });

    auto context = build_context_on_thread(context_thread_body);
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().c_str());
        return 101;
    }

    auto ran = std::move(builder).run(std::move(context).value());
    if (!ran) {
        std::fprintf(stderr, "desktop runtime: %s\n", ran.error().c_str());
        return 101;
    }
    return 0;
}

}  // namespace sonaline
