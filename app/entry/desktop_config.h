// The program's compiled-in application configuration and its context.
#pragma once

#include "context.h"

namespace sonaline {

inline constexpr const char* PRODUCT_NAME = "Sonaline";
inline constexpr const char* APP_VERSION = "0.2.1";
inline constexpr const char* MAIN_WINDOW_LABEL = "main";
// Calls reach the program through a WebKit script message handler, never
// over the network, so the page may connect nowhere; it has no frames or
// plug-ins either, and a same-origin frame could reach the handler directly.
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; connect-src 'none'; frame-src 'none'; object-src 'none'; "
    "style-src 'self' 'unsafe-inline'";

shell::AppConfig desktop_config();

// The page's three files and the 512 x 512 RGBA window icon, compiled in.
shell::Assets embedded_page();
shell::Icon embedded_icon();

// Runs on the context thread: configuration, embedded assets and icon. Throws
// when they do not fit together.
shell::Context context_thread_body();

}  // namespace sonaline
