// The main window: one WebKitGTK view showing the embedded pages and, later, the service.
// It serves the embedded assets from the host's origin, carries the embedded page's command
// calls to the shell and the shell's channel messages back, and asks the shell's handlers
// about every navigation, new window, load and download. User-interface thread only, except
// where a member says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "facility/app.h"

namespace ostrin::gtk {

class MainWindow {
 public:
  /// The window is built, its page requested and the window shown. `config` and `hooks`
  /// outlive it.
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(
      GtkApplication* application, const AppConfig& config, const AppHooks& hooks,
      const WindowEntry& entry, WindowHandlers handlers, std::filesystem::path geometry_file);
  ~MainWindow();

  void navigate(const std::string& url);
  void bring_to_front();
  GtkWindow* window() const { return window_; }
  /// Writes the window's size, position and maximized state to the geometry file.
  void save_geometry();

  struct PageLink;  // what a channel of the page needs, shared with its senders

 private:
  MainWindow(const AppConfig& config, const AppHooks& hooks, WindowHandlers handlers,
             std::filesystem::path geometry_file);
  void build(GtkApplication* application, const WindowEntry& entry);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) noexcept;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) noexcept;
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action,
                              gpointer self) noexcept;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept;
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) noexcept;
  static void on_download_started(WebKitWebContext*, WebKitDownload* download,
                                  gpointer self) noexcept;
  static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) noexcept;
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self) noexcept;

  const AppConfig& config_;
  const AppHooks& hooks_;
  WindowHandlers handlers_;
  std::filesystem::path geometry_file_;
  GtkWindow* window_ = nullptr;  // owned by GTK once shown; destroyed with this object
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::shared_ptr<PageLink> link_;
  std::string allowed_uri_;  // of the last navigation let through
  int width_ = 0, height_ = 0, x_ = 0, y_ = 0;
  bool positioned_ = false, maximized_ = false;
};

}  // namespace ostrin::gtk
