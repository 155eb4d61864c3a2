/*
 * Registers a GtkApplication, settles whether this launch is the running instance, and turns the
 * main loop until the application quits. The first activation runs the setup hook, which receives
 * the host as an App and can create the main window through it; later activations go to the
 * second-launch hook. Work from other threads is posted to the user-interface thread and reaches
 * the host through a shared link, which is cleared once the loop has ended, so late work does
 * nothing. Shutdown hides the window before the exit hook runs, and the instance's name and lock
 * are given up last.
 */
#include "facility/app.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "facility/glib.h"
#include "facility/gtk/app_icon.h"
#include "facility/gtk/engine_module.h"
#include "facility/gtk/main_window.h"
#include "facility/gtk/opener.h"
#include "facility/gtk/single_instance.h"
#include "facility/gtk/ui_thread.h"
#include "facility/gtk/webkit_environment.h"
#include "facility/logging.h"

namespace ostrin {
namespace {

using gtk::post_to_ui;

class GtkHost : public App {
 public:
  GtkHost(const BuiltInConfig& config, const AppHooks& hooks) : config_(config), hooks_(hooks) {}
  ~GtkHost() override { link_->host = nullptr; }
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  int run();

  bool main_window_exists() const override { return window_exists_.load(); }

  // Success means only that a window exists or is being created, not that the page has loaded: the
  // navigation is posted with its own copy of `url`, and is dropped if no window is there when its
  // turn comes.
  std::expected<void, std::string> navigate_main(const std::string& url) override {
    if (!window_exists_) return std::unexpected(std::string("there is no main window"));
    on_ui([url](GtkHost& host) {
      if (host.window_) host.window_->navigate(url);
    });
    return {};
  }

  void bring_main_to_front() override {
    on_ui([](GtkHost& host) {
      if (host.window_) host.window_->bring_to_front();
    });
  }

  void run_on_ui(std::function<void()> work) override { post_to_ui(std::move(work)); }

  void exit(int code) override {
    on_ui([code](GtkHost& host) {
      // Stored before the quit, because run() returns it after the loop has ended.
      host.exit_code_ = code;
      g_application_quit(G_APPLICATION(host.application_.get()));
    });
  }

  void ask(std::string title, std::string text, std::vector<std::string> buttons,
           std::function<void(std::optional<std::size_t>)> answer) override {
    on_ui([title = std::move(title), text = std::move(text), buttons = std::move(buttons),
           answer = std::move(answer)](GtkHost& host) mutable {
      GtkWidget* dialog = host.message_dialog(title, text, GTK_BUTTONS_NONE);
      // Each button's index is its response id, which is never negative, while GTK's own
      // responses, such as closing the dialog, are negative. With two buttons the second answers
      // 1, and closing the dialog answers nullopt.
      for (std::size_t i = 0; i < buttons.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<gint>(i));
      using Answer = std::function<void(std::optional<std::size_t>)>;
      auto owned = std::make_unique<Answer>(std::move(answer));
      // The closure owns the answer from here on: its notifier deletes it when the handler goes,
      // whether or not a response ever came.
      g_signal_connect_data(
          dialog, "response",
          G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) noexcept {
            auto& answer = *static_cast<Answer*>(data);
            std::optional<std::size_t> chosen;
            if (response >= 0) chosen = static_cast<std::size_t>(response);
            // Destroying the dialog drops its handlers, but GLib holds the closure while it runs,
            // so `answer` is still valid on the next line.
            gtk_widget_destroy(GTK_WIDGET(dialog));
            guarded("dialog answer", [&] { answer(chosen); });
          }),
          owned.release(),
          +[](gpointer data, GClosure*) noexcept { delete static_cast<Answer*>(data); },
          GConnectFlags{});
      gtk_widget_show_all(dialog);
    });
  }

  void tell(std::string title, std::string text) override {
    on_ui([title = std::move(title), text = std::move(text)](GtkHost& host) {
      GtkWidget* dialog = host.message_dialog(title, text, GTK_BUTTONS_OK);
      // The dialog is the signal's first argument, so gtk_widget_destroy serves as the handler
      // directly and ignores the rest.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show_all(dialog);
    });
  }

  void open_url(const std::string& url,
                std::function<void(std::expected<void, std::string>)> done) override {
    post_to_ui([url, done = std::move(done)]() mutable { gtk::open_uri(url, std::move(done)); });
  }

  void reveal_file(const std::filesystem::path& file,
                   std::function<void(std::expected<void, std::string>)> done) override {
    gtk::reveal(file, std::move(done));
  }

  // Not posted like its neighbours: it reads and sets `window_` at once, so it belongs on the
  // user-interface thread, where the setup hook runs.
  std::expected<void, std::string> create_main_window(
      const WindowEntry& entry, WindowHandlers handlers,
      const std::filesystem::path& geometry_file) override {
    if (window_) return std::unexpected(std::string("the main window exists already"));
    // Both results were found before the log could be relied on, so they were kept in members and
    // are reported here.
    if (dmabuf_turned_off_) log::info("ostrin::window", "window.dmabuf_renderer_off driver=nvidia");
    if (icon_)
      log::info("ostrin::window", "window.icon source={}",
                *icon_ == gtk::IconSource::Theme ? "theme" : "drawn");
    else
      log::warn("ostrin::window", "window.icon_unavailable error={}", icon_.error());
    // Exists from here on for navigations, which wait on this thread for the window.
    window_exists_ = true;
    auto window = gtk::MainWindow::create(application_.get(), config_, hooks_, engine_, entry,
                                          std::move(handlers), geometry_file);
    if (!window) {
      // Taken back on failure; navigations accepted in the meantime find no `window_` and do
      // nothing.
      window_exists_ = false;
      return std::unexpected(window.error());
    }
    window_ = std::move(*window);
    return {};
  }

 private:
  // Runs `work` with the host on the user-interface thread, unless the host's run has ended by
  // then: posted work holds the link, never the host.
  template <class F>
  void on_ui(F work) {
    // Mutable, because ask() moves its answer out of the posted closure. The null check needs no
    // lock: run() clears the link on the same thread that runs this work.
    post_to_ui([link = link_, work = std::move(work)]() mutable {
      if (link->host != nullptr) work(*link->host);
    });
  }

  GtkWidget* message_dialog(const std::string& title, const std::string& text,
                            GtkButtonsType buttons) {
    // The text goes through "%s", so a percent sign in it, as in "100% done", is shown and not
    // read as a format. Before the main window exists the dialog has no parent.
    GtkWidget* dialog = gtk_message_dialog_new(
        window_ ? window_->window() : nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    return dialog;
  }

  static void on_activate(GApplication*, gpointer self) noexcept;
  static void on_shutdown(GApplication*, gpointer self) noexcept;
  void second_launch();
  void set_up();
  bool keep_single();
  void release_bus_name();

  // Both are references to the caller's objects, which must outlive the host.
  const BuiltInConfig& config_;
  const AppHooks& hooks_;
  GRef<GtkApplication> application_;
  // Set only when there is no session bus; otherwise the name on the bus keeps the instance
  // single.
  std::unique_ptr<gtk::InstanceLock> lock_;
  GRef<GDBusConnection> bus_;  // where the instance's name is held, if on a session bus
  gtk::EngineModule engine_{gtk::default_engine_module()};
  std::unique_ptr<gtk::MainWindow> window_;
  // Atomic because other threads may ask for it, while `window_` itself is touched on the
  // user-interface thread alone.
  std::atomic<bool> window_exists_{false};
  std::vector<guint> signal_sources_;  // removed when the loop has ended
  // Tells the first activation from later ones, and lets the exit hook run only if setup was
  // begun.
  bool set_up_ = false;
  bool dmabuf_turned_off_ = false;
  std::expected<gtk::IconSource, std::string> icon_ = std::unexpected(std::string("not set"));
  int exit_code_ = 0;
  struct Link {
    GtkHost* host;
  };
  const std::shared_ptr<Link> link_ = std::make_shared<Link>(this);
};

// Reached by two ways: a repeated activation over the bus, or the instance lock's callback when
// there is no bus.
void GtkHost::second_launch() {
  guarded("second launch", [&] {
    if (hooks_.second_launch) hooks_.second_launch();
  });
}

void GtkHost::on_activate(GApplication*, gpointer self) noexcept {
  auto& host = *static_cast<GtkHost*>(self);
  if (host.set_up_) {
    host.second_launch();
    return;
  }
  // Set before the setup runs, so an activation arriving during it counts as a second launch and
  // cannot start the setup again.
  host.set_up_ = true;
  host.set_up();
}

void GtkHost::set_up() {
  // Comes before the hook, since the default icon and class must be in place before the hook
  // creates a window.
  icon_ = gtk::set_class_and_icon(config_.identifier, config_.icon_pngs);
  const std::expected<void, std::string> done = guarded(
      "setup", [&] { return hooks_.setup(*this); },
      std::expected<void, std::string>(std::unexpected("the setup failed")));
  if (!done) {
    // On standard error too: the log may not be there.
    log::error("ostrin", "shell.setup_failed error={}", done.error());
    std::fprintf(stderr, "ostrin: %s\n", done.error().c_str());
    // Quitting still goes through on_shutdown, exit hook included; run() then returns this 1.
    exit_code_ = 1;
    g_application_quit(G_APPLICATION(application_.get()));
    return;
  }
  if (lock_ && lock_->problem())
    log::warn("ostrin", "single_instance.unavailable error={}", *lock_->problem());
}

void GtkHost::on_shutdown(GApplication*, gpointer self) noexcept {
  auto& host = *static_cast<GtkHost*>(self);
  guarded("exit", [&] {
    // Off the screen before the children are stopped, which may take seconds.
    if (host.window_) {
      // Saved while the window is still on the screen, before it is withdrawn.
      host.window_->save_geometry();
      host.window_->withdraw();
      // The loop does not turn while the exit hook works, so the withdrawal is sent to the display
      // now; otherwise the window could stay visible until the hook is done.
      gdk_display_flush(gdk_display_get_default());
    }
    if (host.set_up_ && host.hooks_.exit) host.hooks_.exit();
  });
}

// Without a session bus GtkApplication lets every launch run as the first: a lock and a
// socket in the user's runtime folder keep the instance single then. False: this launch has
// handed over to the running instance.
bool GtkHost::keep_single() {
  GApplication* application = G_APPLICATION(application_.get());
  // Another process holds the name: g_application_run will pass the activation on to it and
  // return, so no lock is needed.
  if (g_application_get_is_remote(application)) return true;
  if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
    // A reference of its own keeps the connection usable in release_bus_name(), after
    // g_application_run has returned.
    bus_.reset(G_DBUS_CONNECTION(g_object_ref(bus)));
    return true;
  }
  lock_ = gtk::InstanceLock::take_or_knock(g_get_user_runtime_dir(), config_.identifier,
                                           [this] { second_launch(); });
  return lock_ != nullptr;
}

// GApplication gives its name on the bus up without waiting for the answer: a process started
// right after this one ends (the restart into an update) could still find the name taken and
// hand its launch to an instance that is gone. Given up here, and the answer waited for.
void GtkHost::release_bus_name() {
  // Empty for a launch that was remote or found no bus: neither holds a name to release.
  if (!bus_) return;
  GError* raw = nullptr;
  // Waits at most 2000 ms. The number in the reply is not looked at: if GApplication has released
  // the name already, the bus still answers, and that answer is enough.
  const GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ReleaseName", g_variant_new("(s)", config_.identifier.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
  if (!reply) {
    const GErrorPtr error(raw);
    log::warn("ostrin", "single_instance.release_failed error={}", error_text(error.get()));
  }
  bus_.reset();
}

int GtkHost::run() {
  // Before any thread exists: setenv is not safe beside a reader of the environment.
  dmabuf_turned_off_ = gtk::turn_off_dmabuf_renderer("/");
  gtk::turn_off_memory_pressure_monitor();
  gtk::name_program(config_.identifier);
  application_.reset(gtk_application_new(config_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GApplication* application = G_APPLICATION(application_.get());
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(application, "shutdown", G_CALLBACK(on_shutdown), this);

  GError* raw = nullptr;
  // Registered here and not left to g_application_run, because keep_single() can ask about the
  // remote state and the bus connection only afterwards. It also starts GTK.
  if (!g_application_register(application, nullptr, &raw)) {
    GErrorPtr error(raw);
    std::fprintf(stderr, "ostrin: %s\n", error_text(error.get()).c_str());
    return 1;
  }
  if (!keep_single()) return 0;
  // SIGTERM, SIGINT and SIGHUP end the application as its own exit does, children included.
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    signal_sources_.push_back(g_unix_signal_add(
        signal,
        +[](gpointer self) noexcept -> gboolean {
          // GLib calls this from the main loop and not inside the signal handler, so ordinary code
          // may run here.
          static_cast<GtkHost*>(self)->exit(0);
          // Keeps the source installed, so a repeated signal is still caught and the removal after
          // the loop finds a source to remove.
          return G_SOURCE_CONTINUE;
        },
        this));

  const int status = g_application_run(application, 0, nullptr);
  for (guint source : signal_sources_)
    g_source_remove(source);
  // The order matters: posted work is cut off first, then the window is destroyed while the
  // application still exists, and only then are the name and the lock released, so that a new
  // launch cannot become the running instance while this window is still there.
  link_->host = nullptr;
  window_exists_ = false;
  window_.reset();
  release_bus_name();
  lock_.reset();
  g_signal_handlers_disconnect_by_data(application, this);
  // A quit through exit(3) leaves `status` at 0, so 3 is returned; a failure reported by
  // GApplication itself takes precedence.
  return status != 0 ? status : exit_code_;
}

}  // namespace

int run_app(const BuiltInConfig& config, const AppHooks& hooks) {
  GtkHost host(config, hooks);
  return host.run();
}

}  // namespace ostrin
