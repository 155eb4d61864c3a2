// The main window: one web view showing the embedded pages and, later, the service, in the
// pages' background colour from its first frame, with the saved geometry. The window is on
// screen before WebKit loads: the view, made by the engine module, comes right after the
// window's first frame. User-interface thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "facility/app.h"
#include "facility/gtk/engine/web_view.h"
#include "facility/gtk/engine_module.h"
#include "facility/gtk/window_geometry.h"

namespace ostrin::gtk {

class MainWindow {
 public:
  /// The window is built and shown; after its first frame `engine` makes the view, which
  /// loads `handlers.first_page`. `config`, `hooks` and `engine` outlive it.
  static std::expected<std::unique_ptr<MainWindow>, std::string> create(
      GtkApplication* application, const BuiltInConfig& config, const AppHooks& hooks,
      EngineModule& engine, const WindowEntry& entry, WindowHandlers handlers,
      std::filesystem::path geometry_file);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void navigate(const std::string& url);
  void bring_to_front();
  GtkWindow* window() const { return window_; }
  /// Writes the window's size, position and maximized state to the geometry file, on a thread
  /// of its own; done at the latest when this object is gone.
  void save_geometry();
  /// Off the screen at once, its page and web process dropped; what remains waits for the end.
  void withdraw();

 private:
  MainWindow(const BuiltInConfig& config, const AppHooks& hooks, EngineModule& engine,
             std::filesystem::path geometry_file);
  void build_window(GtkApplication* application, const WindowEntry& entry);
  void await_first_frame();
  void start_engine();

  static void on_after_paint(GdkFrameClock* clock, gpointer self) noexcept;
  static gboolean on_engine_start(gpointer self) noexcept;
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) noexcept;

  const BuiltInConfig& config_;
  const AppHooks& hooks_;
  EngineModule& engine_;
  std::filesystem::path geometry_file_;
  WindowHandlers handlers_;  // until the view takes them
  std::string page_;         // what the view loads first when handlers_ do not say
  std::string background_;   // "#RRGGBB"
  GdkFrameClock* clock_ = nullptr;
  gulong paint_handler_ = 0;  // the first frame's, on clock_
  guint engine_source_ = 0;   // the engine's start, pending
  std::unique_ptr<WebView> view_;
  GtkWindow* window_ = nullptr;  // owned by GTK once shown; destroyed with this object
  WindowGeometry geometry_;
  std::thread writer_;  // the last save_geometry
};

}  // namespace ostrin::gtk
