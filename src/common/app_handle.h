// What the core needs of the desktop shell's application: where the bundled
// resources are and where per-user data goes.
#pragma once

#include <filesystem>

#include "result.h"

namespace sonaline {

inline constexpr const char* APP_IDENTIFIER = "com.auralyne.desktop";

class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual Result<std::filesystem::path> resource_dir() const = 0;
    // The application's per-user local data directory (named after the identifier).
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
};

// The real application: resources beside the executable, data under XDG.
class DesktopAppHandle : public AppHandle {
public:
    Result<std::filesystem::path> resource_dir() const override;
    Result<std::filesystem::path> app_data_dir() const override;
};

// The running program's own file, from the operating system.
Result<std::filesystem::path> executable_path();

// Resolution rules, exposed so they can be checked without touching the process environment.
Result<std::filesystem::path> resource_dir_for_executable(const std::filesystem::path& executable);
Result<std::filesystem::path> data_dir_from_environment(const char* xdg_data_home, const char* home);

}  // namespace sonaline
