// Serves the embedded assets on the application's URI scheme.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

#include "assets.h"

namespace sonaline::shell {

struct AssetServer {
    const Assets* assets;
    std::string content_security_policy;
};

// `server` must outlive `context`'s use of the scheme.
void register_asset_scheme(WebKitWebContext* context, const std::string& scheme, const AssetServer* server);

}  // namespace sonaline::shell
