// The X server going away while the program runs. Xlib's default (and GDK's)
// ends the process on the spot; the program gets to clean up first.
#pragma once

#include <functional>

namespace sonaline::shell {

// While it lives, `lost` runs on the thread whose X call found the connection
// broken, when GTK runs on X11. `lost` must end the process: the display is
// unusable, and if it returns Xlib ends the process with status 1.
class DisplayLossWatch {
public:
    explicit DisplayLossWatch(std::function<void()> lost);
    ~DisplayLossWatch();
    DisplayLossWatch(const DisplayLossWatch&) = delete;
    DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;

private:
    std::function<void()> lost_;
    void* display_ = nullptr;        // the X Display watched, when there is one
    int (*previous_)(void*) = nullptr;  // GDK's I/O error handler, put back at the end
};

}  // namespace sonaline::shell
