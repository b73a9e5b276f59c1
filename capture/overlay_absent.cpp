// Stands in for the floating panel while it is not part of the build: the
// overlay lines are accepted and dropped.
#include "capture.h"

extern "C" void show_overlay(const char* json) { (void)json; }
