#include "desktop_config.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "app_handle.h"

namespace sonaline {

shell::AppConfig desktop_config() {
    shell::AppConfig config;
    config.product_name = PRODUCT_NAME;
    config.version = APP_VERSION;
    config.identifier = APP_IDENTIFIER;
    config.window.label = MAIN_WINDOW_LABEL;
    config.window.title = PRODUCT_NAME;
    config.window.page = "index.html";
    config.window.width = 940;
    config.window.height = 600;
    config.window.min_width = 650;
    config.window.min_height = 390;
    config.content_security_policy = CONTENT_SECURITY_POLICY;
    config.scheme = "sonaline";
    // WebDriver may take the window only when the tests ask for it.
    const char* automation = std::getenv("SONALINE_ALLOW_AUTOMATION");
    config.allow_automation = automation && std::string_view(automation) == "1";
    return config;
}

shell::Context context_thread_body() {
    auto context = shell::make_context(desktop_config(), embedded_page(), embedded_icon());
    if (!context) throw std::runtime_error(context.error());
    return std::move(context).value();
}

}  // namespace sonaline
