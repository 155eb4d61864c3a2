/*
 * Answers WebKit's requests for the "ostrin" scheme from the assets in the configuration. Each
 * request passes through on_request, which checks that a server is active, then who is asking, and
 * then either hands the request to the bridge or looks up an asset by path. AssetScheme only fills
 * and clears the process-wide state the handler reads, because the registration itself outlasts
 * the object.
 */
#include "facility/gtk/engine/asset_scheme.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "facility/glib.h"
#include "facility/logging.h"
#include "facility/url.h"

namespace ostrin::gtk {
namespace {

constexpr std::string_view kAssetTarget = "ostrin::window";

// WebKit keeps a scheme's handler for the life of its context, which is the process's:
// the handler reaches the configuration through this, cleared when the server ends.
struct Served {
  // Null while no AssetScheme exists; requests arriving then fail.
  const BuiltInConfig* config = nullptr;
  std::function<void(WebKitURISchemeRequest*, std::string_view)> bridge;
  // Never reset, unlike the other two: the handler stays registered after the server has ended.
  bool registered = false;
};
Served served;

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* why) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, why));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Who asks: the view's page must be an embedded one; a foreign page may name an asset in a
// script, image or style element (no Origin header) or in a fetch or a form (a foreign
// Origin).
std::optional<std::string> foreign_requester(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // Both must hold. An embedded page without an Origin header passes, but the same page with a
  // foreign Origin, as from a frame inside it, is refused.
  if (on_asset_origin(page) && (origin == nullptr || std::string_view(origin) == kAssetOrigin))
    return std::nullopt;
  // The text is for the log: the Origin header names the requester more closely than the view's
  // page, so it comes first.
  if (origin != nullptr) return std::string(origin);
  return origin_text(page != nullptr ? page : "");
}

void respond(WebKitURISchemeRequest* request, const BuiltInConfig& config, const Asset& asset) {
  // The stream reads the asset's bytes in place and has no function to free them, so they must
  // stay unchanged for as long as WebKit reads.
  GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
      asset.bytes.data(), static_cast<gssize>(asset.bytes.size()), nullptr));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.bytes.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), asset.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              config.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes it
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_request(WebKitURISchemeRequest* request, gpointer) noexcept {
  guarded("asset-request", [&] {
    if (served.config == nullptr) {
      fail(request, G_IO_ERROR_CLOSED, "the window is gone");
      return;
    }
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    // Asset paths are compared without a leading slash: "/a/b.js" and "//a/b.js" both become
    // "a/b.js".
    while (path.starts_with('/'))
      path.remove_prefix(1);
    const bool bridge = path == kCommandPath || path == kMessagesPath;
    // Asked before the lookup, so a foreign page gets the same refusal whether or not the asset
    // exists.
    if (const auto requester = foreign_requester(request)) {
      if (bridge)
        log::warn("ostrin::commands", "command.refused origin={}", *requester);
      else
        log::warn(kAssetTarget, "asset.refused origin={}", *requester);
      fail(request, G_IO_ERROR_PERMISSION_DENIED, "refused");
      return;
    }
    if (bridge) {
      // The bridge takes over finishing the request and may do so later, once it has read the body
      // or has messages to send.
      if (served.bridge) return served.bridge(request, path);
      return fail(request, G_IO_ERROR_CLOSED, "the window is gone");
    }
    // The path must match exactly, and the first asset that has it is served.
    for (const Asset& asset : served.config->assets)
      if (asset.path == path) return respond(request, *served.config, asset);
    fail(request, G_IO_ERROR_NOT_FOUND, "no such page");
  });
}

}  // namespace

// The slash after the origin is required: without that check a longer host name that merely begins
// with the origin would pass. A null address, or the bare origin without a slash, is not a page.
bool on_asset_origin(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kAssetOrigin) &&
         std::string_view(uri).substr(kAssetOrigin.size()).starts_with('/');
}

AssetScheme::AssetScheme(WebKitWebContext* context, const BuiltInConfig& config) {
  served.config = &config;
  // A later object only replaces the configuration and relies on the first registration, so it
  // must be given the same context.
  if (served.registered) return;  // once per process and context
  webkit_web_context_register_uri_scheme(context, "ostrin", on_request, nullptr, nullptr);
  served.registered = true;
}

AssetScheme::~AssetScheme() {
  served.config = nullptr;
  // Also releases whatever the bridge function captured.
  served.bridge = nullptr;
}

// Replaces any earlier function; an empty one, as PageBridge's destructor passes, makes bridge
// requests fail again.
void AssetScheme::take_bridge(
    std::function<void(WebKitURISchemeRequest*, std::string_view path)> take) {
  served.bridge = std::move(take);
}

}  // namespace ostrin::gtk
