// The embedded page's command channel in one view: a relay in the page's own world and a bridge
// script in an isolated world (both injected only on the asset origin). The page sends its
// commands and fetches the shell's channel messages as requests on the asset scheme, so that
// JavaScriptCore never runs in this process. User-interface thread only.
#pragma once

#include <memory>

#include <webkit2/webkit2.h>

#include "facility/app.h"
#include "facility/gtk/engine/asset_scheme.h"

namespace ostrin::gtk {

class PageBridge {
 public:
  /// Adds the scripts to `content` and takes `scheme`'s command requests; each command goes to
  /// `hooks.command`. `scheme` and `hooks` outlive this object.
  PageBridge(WebKitUserContentManager* content, AssetScheme& scheme, const AppHooks& hooks);
  /// Commands are no longer taken; the page's channels end.
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  /// The view the page is shown in; commands are taken only from it.
  void attach_view(WebKitWebView* view);
  /// The view's page changed (a committed load, a dead web process): its channels end.
  void page_gone();

  struct Link;  // what a command and a channel's sender need, shared with them

 private:
  AssetScheme& scheme_;
  std::shared_ptr<Link> link_;
};

}  // namespace ostrin::gtk
