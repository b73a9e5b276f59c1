// Draws the application icon at build time: the logo's five yellow bars on a
// dark rounded square. Writes the raw 512 x 512 RGBA pixels the program
// compiles in and the same picture as PNG for the desktop entry.
//
//     make_icon <out.rgba> <out.png>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {

constexpr int SIZE = 512;

struct Colour {
    double r, g, b;
};
constexpr Colour INK{0x21, 0x21, 0x23};
constexpr Colour ACCENT{0xff, 0xdb, 0x25};

// Signed distance from (x, y) to a rounded rectangle centred on (cx, cy).
double rounded_box(double x, double y, double cx, double cy, double half_w, double half_h, double radius) {
    const double qx = std::abs(x - cx) - half_w + radius;
    const double qy = std::abs(y - cy) - half_h + radius;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

double coverage(double distance) { return std::clamp(0.5 - distance, 0.0, 1.0); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_icon <out.rgba> <out.png>\n");
        return 2;
    }
    // The page's logo: bars 3 units wide, 4 apart, 10/24/14/24/10 high; scaled by 9.
    constexpr double unit = 9.0;
    constexpr std::array<double, 5> heights{10, 24, 14, 24, 10};
    constexpr double bar = 3 * unit;
    constexpr double gap = 4 * unit;
    constexpr double total = 5 * bar + 4 * gap;

    std::vector<unsigned char> pixels(static_cast<std::size_t>(SIZE) * SIZE * 4);
    for (int y = 0; y < SIZE; ++y) {
        for (int x = 0; x < SIZE; ++x) {
            const double px = x + 0.5;
            const double py = y + 0.5;
            const double tile = coverage(rounded_box(px, py, SIZE / 2.0, SIZE / 2.0, 232, 232, 104));
            double bars = 0;
            for (std::size_t i = 0; i < heights.size(); ++i) {
                const double cx = (SIZE - total) / 2.0 + static_cast<double>(i) * (bar + gap) + bar / 2;
                const double half_h = heights[i] * unit / 2;
                bars = std::max(bars, coverage(rounded_box(px, py, cx, SIZE / 2.0, bar / 2, half_h, bar / 2)));
            }
            auto* p = &pixels[(static_cast<std::size_t>(y) * SIZE + x) * 4];
            const auto mix = [&](double ink, double accent) {
                return static_cast<unsigned char>(std::lround(ink + (accent - ink) * bars));
            };
            p[0] = mix(INK.r, ACCENT.r);
            p[1] = mix(INK.g, ACCENT.g);
            p[2] = mix(INK.b, ACCENT.b);
            p[3] = static_cast<unsigned char>(std::lround(255 * tile));
        }
    }

    std::ofstream raw(argv[1], std::ios::binary);
    raw.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    if (!raw) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, SIZE, SIZE, SIZE * 4,
                                                 nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, argv[2], "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::fprintf(stderr, "make_icon: %s\n", error ? error->message : "cannot write the PNG");
        if (error) g_error_free(error);
        return 1;
    }
    return 0;
}
