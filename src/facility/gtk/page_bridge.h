// The embedded page's command channel in one view: a bridge script in an isolated world and a
// relay in the page's own world (both injected only on the asset origin), the command handler
// that only that world sees, and the channels the page creates. User-interface thread only.
#pragma once

#include <memory>

#include <webkit2/webkit2.h>

#include "facility/app.h"

namespace ostrin::gtk {

class PageBridge {
 public:
  /// Adds the scripts and the handler to `content`; each command goes to `hooks.command`,
  /// which outlives this object.
  PageBridge(WebKitUserContentManager* content, const AppHooks& hooks);
  /// Removes the handler; the page's channels end.
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  /// The view the page is shown in; commands are taken only while it shows the asset origin.
  void attach_view(WebKitWebView* view);
  /// The view's page changed (a committed load, a dead web process): its channels end.
  void page_gone();

  struct Link;  // what a channel's sender needs, shared with the senders

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self) noexcept;
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);

  WebKitUserContentManager* content_;
  const AppHooks& hooks_;
  std::shared_ptr<Link> link_;
};

}  // namespace ostrin::gtk
