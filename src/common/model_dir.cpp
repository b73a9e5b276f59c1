/*
 * Appends the translation model's fixed subfolders to the application data directory, without
 * checking that they exist.
 */
#include "model_dir.h"

namespace sonaline {

Result<std::filesystem::path> translation_model_dir(const AppHandle& app) {
    auto data = app.app_data_dir();
    if (!data) return Error{data.error()};
    return data.value() / "models" / "opus-mt-zh-en";
}

}  // namespace sonaline
