// Temporary stand-in for the capture module until it is part of the build:
// the program's exit stops the session, which reaches the four capture
// functions. No devices, captures that never deliver, no panel.
#include <cstdlib>
#include <cstring>

#include "capture.h"

struct CaptureHandle {
    int unused;
};

extern "C" {

char* list_inputs(void) { return strdup("[]"); }

CaptureHandle* start_capture(uint64_t, int32_t, const char*, OnSamplesCallback) {
    return static_cast<CaptureHandle*>(std::calloc(1, sizeof(CaptureHandle)));
}

void stop_capture(CaptureHandle* handle) { std::free(handle); }

void show_overlay(const char*) {}
}
