// Serves the embedded assets on the application's URI scheme.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "assets.h"

namespace sonaline::shell {

struct AssetServer {
    const Assets* assets;
    std::string content_security_policy;
};

// What one request is answered with.
struct AssetAnswer {
    int status;
    const char* reason;
    std::string_view mime;
    std::span<const unsigned char> bytes;
};

// The answer to `uri` (its path `path`): an asset only on the one host
// "localhost" and at exactly its path, anything else 404 "Not Found".
AssetAnswer answer_asset_request(const Assets& assets, const char* uri, const char* path);

// `server` must outlive `context`'s use of the scheme.
void register_asset_scheme(WebKitWebContext* context, const std::string& scheme, const AssetServer* server);

}  // namespace sonaline::shell
