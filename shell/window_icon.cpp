#include "window_icon.h"

#include <array>
#include <vector>

#include "gobject_ptr.h"

namespace sonaline::shell {

void set_window_icon(GtkWindow* window, const Icon& icon) {
    // The pixels are compiled in and outlive the pixbuf: no copy, no destroy function.
    GObjectPtr<GdkPixbuf> full(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                        icon.height, icon.width * 4, nullptr, nullptr));
    std::vector<GObjectPtr<GdkPixbuf>> copies;
    copies.push_back(std::move(full));
    for (int size : std::array{256, 128, 64, 48, 32, 24, 16}) {
        if (size >= icon.width && size >= icon.height) continue;
        copies.emplace_back(gdk_pixbuf_scale_simple(copies.front().get(), size, size, GDK_INTERP_HYPER));
    }
    // Smallest first: GTK uploads icons in list order and stops at the first
    // that no longer fits into one X request, which the full size may not.
    GList* list = nullptr;
    for (const auto& pixbuf : copies)
        if (pixbuf) list = g_list_prepend(list, pixbuf.get());
    gtk_window_set_icon_list(window, list);  // takes its own references
    g_list_free(list);
}

}  // namespace sonaline::shell
