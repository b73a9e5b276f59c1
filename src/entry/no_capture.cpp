// Stand-in for the capture module while it is not part of the build: no
// devices, captures that never deliver, no floating panel.
#include <cstdlib>

#include "capture.h"

struct CaptureHandle {
    int unused;
};

extern "C" {

char* list_inputs(void) {
    char* text = static_cast<char*>(std::malloc(3));
    if (text) {
        text[0] = '[';
        text[1] = ']';
        text[2] = '\0';
    }
    return text;
}

CaptureHandle* start_capture(uint64_t, int32_t, const char*, OnSamplesCallback) {
    return static_cast<CaptureHandle*>(std::calloc(1, sizeof(CaptureHandle)));
}

void stop_capture(CaptureHandle* handle) { std::free(handle); }

void show_overlay(const char*) {}

}
