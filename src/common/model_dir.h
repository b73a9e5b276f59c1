// Where the downloaded Chinese -> English translation model lives.
#pragma once

#include <filesystem>

#include "app_handle.h"
#include "result.h"

namespace sonaline {

// The data directory joined with "models/opus-mt-zh-en"; fails only when the
// shell cannot resolve its per-application directory, with the shell's text.
Result<std::filesystem::path> translation_model_dir(const AppHandle& app);

}  // namespace sonaline
