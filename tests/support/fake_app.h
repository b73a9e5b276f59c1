// An application handle with chosen directories or failures.
#pragma once

#include <filesystem>

#include "app_handle.h"

namespace fake {

// Answers both directory queries from public fields, so a test swaps in a path or an error by
// assignment, and the next call returns a copy of what the field then holds.
class FakeApp : public sonaline::AppHandle {
public:
    sonaline::Result<std::filesystem::path> resources = std::filesystem::path("/opt/sonaline/Resources");
    sonaline::Result<std::filesystem::path> data = std::filesystem::path("/home/u/.local/share/com.auralyne.desktop");

    sonaline::Result<std::filesystem::path> resource_dir() const override { return resources; }
    sonaline::Result<std::filesystem::path> app_data_dir() const override { return data; }
};

}  // namespace fake
