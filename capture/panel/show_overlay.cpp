// The body of the boundary's show_overlay: copy, then update on the main loop.
#include <string>

#include "capture.h"
#include "caption_panel.h"
#include "main_queue.h"

extern "C" void show_overlay(const char* json) {
    // The caller's buffer is borrowed for this call only.
    std::string bytes(json);
    sonaline::panel::post_update_to_main([bytes = std::move(bytes)] { sonaline::panel::decodeAndShow(bytes); });
}
