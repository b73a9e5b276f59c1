// What the shell reports about its window to the application's listeners.
#pragma once

namespace sonaline::shell {

enum class WindowEvent {
    CloseRequested,
    Destroyed,  // the window is gone; the event loop ends after the listeners return
    Focused,
    Unfocused,
    PageLoaded,  // the page finished loading (also after a reload)
};

}  // namespace sonaline::shell
