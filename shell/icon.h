// A window icon: straight (not premultiplied) RGBA pixels, rows top to bottom.
#pragma once

#include <span>

namespace sonaline::shell {

struct Icon {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;  // width * height * 4 bytes, must outlive the shell
};

}  // namespace sonaline::shell
