/*
 * Puts a native window on screen first and fills it with a web view afterwards. create builds and
 * shows the window, then await_first_frame arms two triggers, the frame clock's after-paint signal
 * and a timeout; whichever comes first leads to a single run of start_engine, which obtains the
 * view and loads the page. Until then navigate only replaces page_. The window's signals keep
 * geometry_ current, and save_geometry writes a copy of it on a thread that the destructor joins.
 */
#include "facility/gtk/main_window.h"

#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "facility/file.h"
#include "facility/glib.h"
#include "facility/logging.h"

namespace ostrin::gtk {
namespace {

constexpr std::string_view kMainWindowTarget = "ostrin::window";
// A window that is not drawn this soon (mapped where nothing shows it) gets its view anyway.
constexpr guint kFirstFrameLimitMs = 500;
// What the engine module reaches of the program: its log.
constexpr EngineServices kEngineServices{.log_enabled = &log::enabled, .log_write = &log::write};

// The colour scheme WebKit picks for prefers-color-scheme.
bool prefers_dark() {
  const char* forced = g_getenv("GTK_THEME");  // "Adwaita:dark" overrides the settings
  // Only a forced dark variant decides here; a plain "Adwaita" falls through to the settings.
  if (forced != nullptr && std::string_view(forced).ends_with(":dark")) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  // g_object_get hands out a copy of the theme name, which owned frees.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
               nullptr);
  GChars owned(theme);
  const std::string_view name = theme != nullptr ? theme : "";
  // Either sign is enough: a theme named "Adwaita-dark" counts as dark even with the preference
  // off.
  return dark || name.ends_with("-dark") || name.ends_with(":dark");
}

std::vector<Area> monitor_areas() {
  std::vector<Area> areas;
  GdkDisplay* display = gdk_display_get_default();
  const int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    areas.push_back(Area{r.x, r.y, r.width, r.height});
  }
  return areas;
}

void paint_background(GtkWindow* window, const std::string& colour) {
  GRef<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  // A provider added to one style context styles that widget alone, not its children. The context
  // takes its own reference, so css may release its one on return.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

MainWindow::MainWindow(const BuiltInConfig& config, const AppHooks& hooks, EngineModule& engine,
                       std::filesystem::path geometry_file)
    : config_(config), hooks_(hooks), engine_(engine), geometry_file_(std::move(geometry_file)) {}

// The writer is joined first, since destroying a joinable std::thread ends the process. withdraw
// then drops the pending sources and the view while the window still exists, and the handlers are
// disconnected before the destroy so that none of its signals reaches a dying object.
MainWindow::~MainWindow() {
  if (writer_.joinable()) writer_.join();
  withdraw();
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    GtkApplication* application, const BuiltInConfig& config, const AppHooks& hooks,
    EngineModule& engine, const WindowEntry& entry, WindowHandlers handlers,
    std::filesystem::path geometry_file) {
  std::unique_ptr<MainWindow> window(
      new MainWindow(config, hooks, engine, std::move(geometry_file)));
  window->handlers_ = std::move(handlers);
  window->page_ = std::string(kAssetOrigin) + "/" + entry.page;
  window->build_window(application, entry);
  gtk_widget_show_all(GTK_WIDGET(window->window_));
  window->await_first_frame();
  return window;
}

// Opening the engine module would hold the first frame back: it waits until the frame is out.
void MainWindow::await_first_frame() {
  // A widget has a frame clock only once it is realized, which is why create shows the window
  // first. Without a clock the timeout alone starts the engine.
  clock_ = gtk_widget_get_frame_clock(GTK_WIDGET(window_));
  if (clock_ != nullptr)
    paint_handler_ = g_signal_connect(clock_, "after-paint", G_CALLBACK(on_after_paint), this);
  engine_source_ = g_timeout_add(kFirstFrameLimitMs, on_engine_start, this);
}

void MainWindow::on_after_paint(GdkFrameClock* clock, gpointer self) noexcept {
  auto& window = *static_cast<MainWindow*>(self);
  // Zeroing the id while disconnecting keeps this to one frame and stops withdraw from
  // disconnecting twice. The timeout is still pending at this point: had it fired first,
  // on_engine_start would have removed this handler.
  g_signal_handler_disconnect(clock, std::exchange(window.paint_handler_, 0));
  // Once this frame has been handed to the display.
  g_source_remove(window.engine_source_);
  // The idle source takes the timeout's place in engine_source_, so withdraw can still cancel the
  // start.
  window.engine_source_ = g_idle_add(on_engine_start, self);
}

gboolean MainWindow::on_engine_start(gpointer self) noexcept {
  auto& window = *static_cast<MainWindow*>(self);
  // The source ends when this function returns, so its id is forgotten at once; a stale one would
  // make withdraw remove a source that no longer exists.
  window.engine_source_ = 0;
  // Nonzero only when the timeout came before the first frame.
  if (window.paint_handler_ != 0)
    g_signal_handler_disconnect(window.clock_, std::exchange(window.paint_handler_, 0));
  guarded("engine start", [&] { window.start_engine(); });
  return G_SOURCE_REMOVE;
}

// Both failure paths report through view_failed and leave the window up without a view.
void MainWindow::start_engine() {
  // Kept here: the view takes the handlers.
  const auto view_failed = [failed = handlers_.view_failed](const std::string& error) {
    log::error(kMainWindowTarget, "window.view_failed error={}", error);
    if (failed) failed(error);
  };
  const auto make_view = engine_.factory();
  if (!make_view) {
    view_failed(make_view.error());
    return;
  }
  // Asked before handlers_ is moved away. Its answer replaces what page_ held, including an
  // address left there by navigate.
  if (handlers_.first_page) page_ = handlers_.first_page();
  view_.reset((*make_view)(kEngineServices, config_, hooks_, std::move(handlers_), background_));
  if (!view_) {
    view_failed("the engine made no view");
    return;
  }
  GtkWidget* widget = view_->widget();
  gtk_container_add(GTK_CONTAINER(window_), widget);
  gtk_widget_show(widget);
  gtk_widget_grab_focus(widget);
  view_->load(page_);
}

void MainWindow::build_window(GtkApplication* application, const WindowEntry& entry) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, entry.title.c_str());
  // The page's background from the first frame on, in the window and in the view, so that
  // nothing white shows while the engine module loads.
  background_ = prefers_dark() ? config_.dark_background : config_.background;
  paint_background(window_, background_);
  GdkGeometry hints{};
  hints.min_width = entry.min_width;
  hints.min_height = entry.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

  const auto saved = read_whole_file(geometry_file_);
  const auto monitors = monitor_areas();
  // An unreadable file counts as no saved text, which leaves entry and the monitors to go by.
  geometry_ = restore_geometry(saved ? std::optional<std::string_view>(*saved) : std::nullopt,
                               entry, monitors);
  // The plain size and position are set even for a maximized window, so that it has them to return
  // to when unmaximized.
  gtk_window_set_default_size(window_, geometry_.width, geometry_.height);
  if (geometry_.position) gtk_window_move(window_, geometry_.position->x, geometry_.position->y);
  if (geometry_.maximized) gtk_window_maximize(window_);

  gtk_window_set_application(window_, application);
  // Connected before create shows the window, so the events of its first appearance already update
  // geometry_.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
}

void MainWindow::navigate(const std::string& url) {
  if (view_)
    view_->load(url);
  else
    page_ = url;  // the view is still to come
}

void MainWindow::bring_to_front() {
  if (window_ == nullptr) return;
  // Each call undoes a different state: minimized, hidden (as withdraw leaves it), or behind other
  // windows.
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::save_geometry() {
  // Off this thread: the replace syncs the file and its folder. One write at a time, the
  // last one long done in practice.
  if (writer_.joinable()) writer_.join();
  // The path and the text are copied on this thread, so the writer never touches geometry_, which
  // window events go on changing.
  writer_ = std::thread([file = geometry_file_, text = geometry_text(geometry_)]() noexcept {
    guarded("save geometry", [&] {
      if (auto made = make_folders(file.parent_path()); !made) {
        log::warn(kMainWindowTarget, "window.state_unwritable error={}", made.error());
        return;
      }
      // The temporary sits beside the target: "window.json" would be written by way of
      // "window.json.tmp".
      std::filesystem::path temporary = file;
      temporary += ".tmp";
      if (auto saved = replace_file(file, temporary, text); !saved)
        log::warn(kMainWindowTarget, "window.state_unwritable error={}", saved.error());
    });
  });
}

// May be called again, as the destructor does: each id is zeroed when released and resetting an
// empty view_ does nothing. Cancelling the pending start keeps a view from appearing in a
// withdrawn window.
void MainWindow::withdraw() {
  if (paint_handler_ != 0) g_signal_handler_disconnect(clock_, std::exchange(paint_handler_, 0));
  if (engine_source_ != 0) g_source_remove(std::exchange(engine_source_, 0));
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
  view_.reset();  // out of the window; its page and web process end
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  guarded("delete-event", [&] {
    auto& window = *static_cast<MainWindow*>(self);
    // Saved before the hook runs, so the geometry is copied before the shell acts on the close.
    window.save_geometry();
    if (window.hooks_.close_requested) window.hooks_.close_requested();
  });
  return TRUE;  // the close is always prevented; the shell decides
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  auto& window = *static_cast<MainWindow*>(self);
  // While maximized, the last plain geometry is kept: with 900x600 stored, a configure event at
  // 1920x1080 changes nothing, and unmaximizing after a restart can return to 900x600.
  if (!window.geometry_.maximized) {
    gtk_window_get_size(window.window_, &window.geometry_.width, &window.geometry_.height);
    Area at{};
    gtk_window_get_position(window.window_, &at.x, &at.y);
    // Only x and y are filled in; the area's width and height stay zero, the size being kept in
    // geometry_ itself.
    window.geometry_.position = at;
  }
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event,
                                     gpointer self) noexcept {
  auto& window = *static_cast<MainWindow*>(self);
  window.geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

}  // namespace ostrin::gtk
