#include "panel_shape.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <numbers>

namespace sonaline::panel {

namespace {

struct SurfaceDestroy {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

}  // namespace

void rounded_rectangle(cairo_t* cr, double width, double height, double radius) {
    constexpr double pi = std::numbers::pi;
    radius = std::min({radius, width / 2, height / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, width - radius, radius, radius, -pi / 2, 0);
    cairo_arc(cr, width - radius, height - radius, radius, 0, pi / 2);
    cairo_arc(cr, radius, height - radius, radius, pi / 2, pi);
    cairo_arc(cr, radius, radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

RegionPtr rounded_region(int width, int height, double radius) {
    // A one-bit mask: a pixel is in the shape when the outline covers its centre.
    const std::unique_ptr<cairo_surface_t, SurfaceDestroy> mask(
        cairo_image_surface_create(CAIRO_FORMAT_A1, std::max(width, 1), std::max(height, 1)));
    {
        const std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(mask.get()));
        cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_NONE);
        rounded_rectangle(cr.get(), width, height, radius);
        cairo_fill(cr.get());
    }
    return RegionPtr(gdk_cairo_region_create_from_surface(mask.get()));
}

}  // namespace sonaline::panel
