// A real WebKitGTK view showing the startup page from the source tree, with a recording stub
// of the host's page API in place of the shell.
#pragma once

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrin::test::page {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

/// GTK and the one web context of the test program, which serves the page's files as
/// ostrin://localhost/<name> from the source tree. Lives in main, around the tests.
class PageContext {
 public:
  PageContext(int* argc, char*** argv);
  ~PageContext();
  PageContext(const PageContext&) = delete;
  PageContext& operator=(const PageContext&) = delete;
  /// False when there is no display to open.
  bool ready() const { return context_ != nullptr; }
  /// The web context of the living object; none before it or after it.
  static WebKitWebContext* context();

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer) noexcept;

  GObjectPtr<WebKitWebContext> context_;
  static PageContext* current_;
};

/// How long any one wait on the page may take; generous for a loaded two-core machine.
inline constexpr std::chrono::milliseconds kWaitLimit{20'000};

/// What the stub of the page API does with the commands it is given.
struct StubOptions {
  /// Commands whose promise rejects (all others resolve with null).
  std::vector<std::string> rejected;
};

/// One window with one web view on ostrin://localhost/index.html. The stub records every
/// invoke in `__stub.calls` ({command, args}), keeps the channel given to `attach` and hands
/// events to it with `__stub.send(message)`.
class PageHost {
 public:
  explicit PageHost(const StubOptions& options = {});
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  /// Loads the page and waits until it has attached its channel.
  testing::AssertionResult load();

  /// Runs `body` as the body of an async function in the page's main world, where the constant
  /// `input` holds `input`, and gives back its result through JSON. A failure (a throw, no
  /// answer in time) is reported to the test and gives null.
  nlohmann::json run(std::string_view body, const nlohmann::ordered_json& input = nullptr);

  /// Hands one event to the page's channel as JSON text (or as an object).
  void send(const nlohmann::ordered_json& event, bool as_object = false);

  /// Presses and releases `keyval` on the view, as the keyboard would.
  void press_key(guint keyval);

  /// Scales the page's text (not its images) by `level`, as the text size setting does.
  void zoom_text(double level);

  /// Waits until `expression` is true in the page.
  testing::AssertionResult wait_until(std::string_view expression);

 private:
  // Runs the main context until `done` or until `limit` has passed; whether done.
  bool spin(const std::function<bool()>& done, std::chrono::milliseconds limit);

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept;
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri,
                                 GError* error, gpointer self) noexcept;
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer self) noexcept;
  static void on_finished(GObject* view, GAsyncResult* result, gpointer call) noexcept;

  GtkWidget* window_ = nullptr;  // owns the view
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  std::string failure_;  // why the page cannot be used any more, if it cannot
};

}  // namespace ostrin::test::page
