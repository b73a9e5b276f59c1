// Keeping the panel above a focused full-screen window. Window managers such
// as openbox stack a focused full-screen window in a layer above every
// keep-above window, whatever its type; only that window's transients share
// its layer and stay above it. So while the active window is full-screen the
// panel is marked transient for it, and unmarked as soon as it is not (a
// transient also follows its parent when that is minimised). X11 only; on any
// other display this does nothing.
#pragma once

#include <gtk/gtk.h>

namespace sonaline::panel {

class FullscreenStacking {
public:
    // Watches the active window from now on; `panel` outlives this object.
    explicit FullscreenStacking(GtkWidget* panel);
    ~FullscreenStacking();
    FullscreenStacking(const FullscreenStacking&) = delete;
    FullscreenStacking& operator=(const FullscreenStacking&) = delete;

    // Marks or unmarks the panel for the window active now: on every shown
    // update, and whenever the active window changes.
    void follow_active_window();

private:
    static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    GtkWidget* panel_;
    GdkWindow* root_ = nullptr;      // watched for _NET_ACTIVE_WINDOW; null off X11
    unsigned long transient_for_ = 0;  // the window the panel is marked transient for
};

}  // namespace sonaline::panel
