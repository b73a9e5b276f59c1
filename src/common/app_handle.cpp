/*
 * Works out where the application's resources and per-user data live. DesktopAppHandle fetches the
 * process state, the executable's path and two environment variables, and passes it to free
 * functions that only compute paths. Nothing is created or checked for existence here.
 */
#include "app_handle.h"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace sonaline {

Result<fs::path> resource_dir_for_executable(const fs::path& executable) {
    if (!executable.is_absolute() || !executable.has_parent_path())
        return Error{"Could not locate the application resources: the executable path is unknown"};
    // For /opt/app/bin/prog this gives /opt/app/Resources. The ".." is folded in the text alone,
    // without looking at the disk.
    return (executable.parent_path() / ".." / "Resources").lexically_normal();
}

Result<fs::path> data_dir_from_environment(const char* xdg_data_home, const char* home) {
    // XDG: a relative XDG_DATA_HOME is invalid and must be ignored.
    if (xdg_data_home && fs::path(xdg_data_home).is_absolute())
        return fs::path(xdg_data_home) / APP_IDENTIFIER;
    // Reached when XDG_DATA_HOME is unset, empty or relative, since an empty path is not absolute
    // either.
    if (home && fs::path(home).is_absolute())
        return fs::path(home) / ".local" / "share" / APP_IDENTIFIER;
    return Error{
        "Could not resolve the application data directory: neither XDG_DATA_HOME nor HOME is an "
        "absolute path"};
}

Result<fs::path> executable_path() {
    std::error_code ec;
    // On Linux this link names the running binary itself, whatever argv[0] or the working
    // directory says.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{ec.message()};
    return exe;
}

Result<fs::path> DesktopAppHandle::resource_dir() const {
    auto exe = executable_path();
    if (!exe) return Error{"Could not locate the application resources: " + exe.error()};
    return resource_dir_for_executable(exe.value());
}

Result<fs::path> DesktopAppHandle::app_data_dir() const {
    return data_dir_from_environment(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace sonaline
