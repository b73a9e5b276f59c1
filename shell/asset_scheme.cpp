#include "asset_scheme.h"

#include <string_view>

#include <libsoup/soup.h>

#include "gobject_ptr.h"

namespace sonaline::shell {

namespace {

constexpr std::string_view NOT_FOUND = "Not Found";

void respond(WebKitURISchemeRequest* request, const AssetServer& server, const AssetAnswer& answer) {
    // The bytes are compiled in and live as long as the program: no copy, no free.
    GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(answer.bytes.data(), static_cast<gssize>(answer.bytes.size()), nullptr));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.bytes.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), answer.reason);
    const std::string type(answer.mime);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // Once headers are given, WebKit takes the type from them too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (!server.content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", server.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& server = *static_cast<const AssetServer*>(data);
    respond(request, server,
            answer_asset_request(*server.assets, webkit_uri_scheme_request_get_uri(request),
                                 webkit_uri_scheme_request_get_path(request)));
}

}  // namespace

AssetAnswer answer_asset_request(const Assets& assets, const char* uri, const char* path) {
    // Only the one pseudo-host serves; a path is looked up exactly, so "/x/../index.html"
    // or an encoded variant is simply not found.
    GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
    const bool our_host = parsed && g_uri_get_host(parsed) && std::string_view(g_uri_get_host(parsed)) == "localhost";
    if (parsed) g_uri_unref(parsed);
    const Asset* asset = (our_host && path) ? assets.find(path) : nullptr;
    if (!asset) {
        return {404, "Not Found", "text/plain",
                std::span(reinterpret_cast<const unsigned char*>(NOT_FOUND.data()), NOT_FOUND.size())};
    }
    return {200, "OK", mime_type_for(asset->path), asset->bytes};
}

void register_asset_scheme(WebKitWebContext* context, const std::string& scheme, const AssetServer* server) {
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, const_cast<AssetServer*>(server), nullptr);
    // Secure, so the page counts as a secure context; CORS-enabled, so module scripts load.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace sonaline::shell
