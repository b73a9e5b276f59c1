/*
 * Checks assets, icon and scheme before bundling them, so a mismatch comes back as an Error
 * instead of a Context.
 */
#include "context.h"

namespace sonaline::shell {

Result<Context> make_context(AppConfig config, Assets assets, Icon icon) {
    if (!assets.find("/" + config.window.page))
        return Error{"the entry page " + config.window.page + " is not among the embedded assets"};
    // Signs are tested first, since a negative size would turn huge in the cast. A 32 by 32 icon
    // needs 4096 bytes.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return Error{"the window icon's pixels do not match its size"};
    if (config.scheme.empty()) return Error{"no URI scheme for the embedded assets"};
    return Context{std::move(config), std::move(assets), icon};
}

}  // namespace sonaline::shell
