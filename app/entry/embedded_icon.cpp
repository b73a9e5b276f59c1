// The default window icon, drawn at build time by make_icon.
#include "desktop_config.h"

#include <cstddef>

__asm__(
    ".pushsection .rodata\n.balign 16\n"
    ".global sonaline_window_icon\n.hidden sonaline_window_icon\nsonaline_window_icon:\n"
    ".incbin \"" SONALINE_ICON_RGBA "\"\n"
    ".global sonaline_window_icon_end\n.hidden sonaline_window_icon_end\nsonaline_window_icon_end:\n"
    ".byte 0\n.popsection\n");

extern "C" {
extern const unsigned char sonaline_window_icon[];
extern const unsigned char sonaline_window_icon_end[];
}

namespace sonaline {

shell::Icon embedded_icon() {
    const auto size = static_cast<std::size_t>(sonaline_window_icon_end - sonaline_window_icon);
    return shell::Icon{512, 512, {sonaline_window_icon, size}};
}

}  // namespace sonaline
