// The panel's rounded outline: the path it is painted with, and the same
// outline as a window shape for screens without a compositing manager, where
// the transparent corners of an alpha window would show as black squares.
#pragma once

#include <cairo.h>

#include <memory>

namespace sonaline::panel {

struct RegionDestroy {
    void operator()(cairo_region_t* region) const { cairo_region_destroy(region); }
};
using RegionPtr = std::unique_ptr<cairo_region_t, RegionDestroy>;

// Adds the rounded rectangle (0, 0, width, height) as a closed sub-path.
void rounded_rectangle(cairo_t* cr, double width, double height, double radius);

// The pixels inside that rectangle, as a region.
RegionPtr rounded_region(int width, int height, double radius);

}  // namespace sonaline::panel
