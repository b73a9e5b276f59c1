#include "display_loss.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace sonaline::shell {

namespace {

// GDK's own handler ends the process at once; returning hands over to the
// exit handler, which carries the watch.
int io_error(Display*) { return 0; }

void connection_lost(Display*, void* watch) { (*static_cast<std::function<void()>*>(watch))(); }

}  // namespace

DisplayLossWatch::DisplayLossWatch(std::function<void()> lost) : lost_(std::move(lost)) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    display_ = x;
    previous_ = reinterpret_cast<int (*)(void*)>(XSetIOErrorHandler(io_error));
    XSetIOErrorExitHandler(x, connection_lost, &lost_);
}

DisplayLossWatch::~DisplayLossWatch() {
    if (!display_) return;
    XSetIOErrorExitHandler(static_cast<Display*>(display_), nullptr, nullptr);  // Xlib's default again
    XSetIOErrorHandler(reinterpret_cast<XIOErrorHandler>(previous_));
}

}  // namespace sonaline::shell
