#include "fullscreen_stacking.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <memory>
#include <optional>
#include <vector>

namespace sonaline::panel {

namespace {

struct XFreeData {
    void operator()(unsigned char* data) const { XFree(data); }
};
using XDataPtr = std::unique_ptr<unsigned char, XFreeData>;

// Through GDK's cache: no round trip to the server after the first.
Atom atom(Display* display, const char* name) {
    return gdk_x11_get_xatom_by_name_for_display(gdk_x11_lookup_xdisplay(display), name);
}

// The values of a 32-bit list property, or nothing when it is absent.
std::optional<std::vector<unsigned long>> list_property(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual_type, &format,
                                          &count, &remaining, &raw);
    const XDataPtr data(raw);
    if (status != Success || actual_type != type || format != 32 || !data) return std::nullopt;
    const auto* values = reinterpret_cast<const unsigned long*>(data.get());  // format 32 is read as long
    return std::vector<unsigned long>(values, values + count);
}

Window active_window(Display* display, Window root) {
    const auto active = list_property(display, root, atom(display, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    return active && !active->empty() ? active->front() : None;
}

bool is_fullscreen(Display* display, Window window) {
    const Atom fullscreen = atom(display, "_NET_WM_STATE_FULLSCREEN");
    const auto states = list_property(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM);
    if (!states) return false;
    for (const unsigned long state : *states)
        if (state == fullscreen) return true;
    return false;
}

}  // namespace

FullscreenStacking::FullscreenStacking(GtkWidget* panel) : panel_(panel) {
    GdkDisplay* display = gtk_widget_get_display(panel);
    if (!GDK_IS_X11_DISPLAY(display)) return;
    root_ = gdk_screen_get_root_window(gtk_widget_get_screen(panel));
    gdk_window_set_events(root_, GdkEventMask(gdk_window_get_events(root_) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root_, on_root_event, this);
}

FullscreenStacking::~FullscreenStacking() {
    if (root_) gdk_window_remove_filter(root_, on_root_event, this);
}

void FullscreenStacking::follow_active_window() {
    GdkWindow* window = gtk_widget_get_window(panel_);
    if (!root_ || !window || !gtk_widget_get_realized(panel_)) return;
    GdkDisplay* display = gdk_window_get_display(window);
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const Window panel = GDK_WINDOW_XID(window);
    // The active window belongs to another client and may be gone by now.
    gdk_x11_display_error_trap_push(display);
    const Window active = active_window(xdisplay, GDK_WINDOW_XID(root_));
    const Window parent = active != None && active != panel && is_fullscreen(xdisplay, active) ? active : None;
    if (parent != transient_for_) {
        if (parent != None)
            XSetTransientForHint(xdisplay, panel, parent);
        else
            XDeleteProperty(xdisplay, panel, XA_WM_TRANSIENT_FOR);
        transient_for_ = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
}

GdkFilterReturn FullscreenStacking::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<FullscreenStacking*>(data);
    const auto* event = static_cast<const XEvent*>(xevent);
    if (event->type == PropertyNotify &&
        event->xproperty.atom == atom(event->xproperty.display, "_NET_ACTIVE_WINDOW"))
        self->follow_active_window();
    return GDK_FILTER_CONTINUE;
}

}  // namespace sonaline::panel
