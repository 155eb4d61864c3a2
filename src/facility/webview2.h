// The WebView2 runtime's version query, which the startup's gate reads. This build's web
// view is WebKitGTK's: there is no WebView2 runtime to ask, so the query reports none and the
// gate passes. A Windows host answers with the runtime's version text.
#pragma once

#include <optional>
#include <string>

namespace ostrin {

/// The installed WebView2 runtime's version text ("120.0.2210.91"); none when it cannot be
/// asked. Any thread.
inline std::optional<std::string> installed_webview2_version() {
  return std::nullopt;
}

}  // namespace ostrin
