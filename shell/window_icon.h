// The window's icon list: the full image and smaller copies, since window
// managers pick from _NET_WM_ICON and GTK leaves out the largest sizes.
#pragma once

#include <gtk/gtk.h>

#include "icon.h"

namespace sonaline::shell {

void set_window_icon(GtkWindow* window, const Icon& icon);

}  // namespace sonaline::shell
