// What the view asks and reports, carried to the shell's window handlers: navigations and new
// windows, the page's responses and loads, the web process's end, and downloads.
// User-interface thread only.
#pragma once

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "facility/app.h"
#include "facility/gtk/engine/page_bridge.h"

namespace ostrin::gtk {

class ViewHandlers {
 public:
  /// Connects to `view` and its context; `bridge` outlives this object.
  ViewHandlers(WebKitWebView* view, WindowHandlers handlers, PageBridge& bridge);
  /// Disconnects; downloads still running report nothing more.
  ~ViewHandlers();
  ViewHandlers(const ViewHandlers&) = delete;
  ViewHandlers& operator=(const ViewHandlers&) = delete;

  /// The shell loads a page of its own in the view.
  void shell_loads() { restores_ = 0; }
  /// How often a page the window may not show is taken back until the shell loads a page.
  static constexpr unsigned kRestores = 3;

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) noexcept;
  gboolean decide_navigation(WebKitPolicyDecision* decision);
  gboolean decide_response(WebKitPolicyDecision* decision);
  void committed();
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action,
                              gpointer self) noexcept;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept;
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self) noexcept;
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) noexcept;
  static void on_download_started(WebKitWebContext*, WebKitDownload* download,
                                  gpointer self) noexcept;

  WebKitWebView* view_;
  WebKitWebContext* context_;
  std::shared_ptr<const WindowHandlers> handlers_;  // downloads hold it weakly
  PageBridge& bridge_;
  std::string allowed_uri_;  // of the last navigation let through
  unsigned restores_ = 0;    // since the shell last loaded a page
};

}  // namespace ostrin::gtk
