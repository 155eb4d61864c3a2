// The embedded pages' scheme ("ostrin"): serves the assets compiled into the program, with
// the pages' content security policy, to a view that shows those pages and to no other.
// User-interface thread only.
#pragma once

#include <functional>
#include <string_view>

#include <webkit2/webkit2.h>

#include "facility/app.h"

namespace ostrin::gtk {

class AssetScheme {
 public:
  /// Serves `config`'s assets on `context` until this object ends; later requests fail.
  /// `config` outlives it. One at a time per process.
  AssetScheme(WebKitWebContext* context, const BuiltInConfig& config);
  ~AssetScheme();
  AssetScheme(const AssetScheme&) = delete;
  AssetScheme& operator=(const AssetScheme&) = delete;

  /// Hands every request of the embedded pages for kCommandPath or kMessagesPath that passed
  /// the origin checks to `take`, with that path, until this object ends; none: they fail.
  void take_bridge(std::function<void(WebKitURISchemeRequest*, std::string_view path)> take);
};

/// Where the embedded pages send their commands and ask for the shell's channel messages,
/// under the asset origin; no asset has either path.
inline constexpr std::string_view kCommandPath = ".command";
inline constexpr std::string_view kMessagesPath = ".messages";

/// Whether `uri` is a page of the asset origin.
bool on_asset_origin(const char* uri);

}  // namespace ostrin::gtk
