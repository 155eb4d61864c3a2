// The engine module: everything of the host that uses WebKitGTK.
#include "facility/gtk/engine/web_view.h"

#include <memory>
#include <optional>
#include <utility>

#include <gmodule.h>
#include <webkit2/webkit2.h>

#include "facility/glib.h"
#include "facility/gtk/engine/asset_scheme.h"
#include "facility/gtk/engine/page_bridge.h"
#include "facility/gtk/engine/program_log.h"
#include "facility/gtk/engine/top_frame_filter.h"
#include "facility/gtk/engine/view_handlers.h"

namespace ostrin::gtk {
namespace {

// Owns one web view and the parts around it. The constructor readies the command scheme, bridge
// and content filter, `make_view` then creates the widget and its handlers, and only after that
// may `load` be called, since it uses both.
class EngineView final : public WebView {
 public:
  // The bridge and the filter register on the content manager, so it exists before them;
  // `make_view` later hands the same manager to the view.
  EngineView(const BuiltInConfig& config, const AppHooks& hooks) : scheme_(context(), config) {
    content_.reset(webkit_user_content_manager_new());
    bridge_.emplace(content_.get(), scheme_, hooks);
    filter_.emplace(content_.get(), rules_folder());
  }

  ~EngineView() override {
    filter_.reset();  // loads still waiting for their rules are dropped
    // The handlers refer to the bridge and disconnect from the view, so they go before both.
    view_handlers_.reset();
    bridge_.reset();
    // Empty when `make_view` failed or was never called.
    if (!view_) return;
    GtkWidget* widget = GTK_WIDGET(view_.get());
    // A parent container holds its own reference, which would keep the page alive past the reset
    // below.
    if (GtkWidget* parent = gtk_widget_get_parent(widget))
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    view_.reset();  // the last reference: the page and its web process end
  }

  // False when WebKit made no view.
  bool make_view(WindowHandlers handlers, const std::string& background) {
    // A new widget's reference is floating; sinking it makes it one that `view_` can own.
    view_.reset(WEBKIT_WEB_VIEW(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                       "user-content-manager", content_.get(), nullptr))));
    if (!view_) return false;
    bridge_->attach_view(view_.get());
    WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Text that cannot be parsed leaves this all zero, which is fully transparent.
    GdkRGBA colour{};
    gdk_rgba_parse(&colour, background.c_str());
    webkit_web_view_set_background_color(view_.get(), &colour);
    view_handlers_.emplace(view_.get(), std::move(handlers), *bridge_);
    return true;
  }

  GtkWidget* widget() const override { return GTK_WIDGET(view_.get()); }

  // The window's page may show `url`'s origin from now on, and nothing new before the rules
  // say so.
  void load(const std::string& url) override {
    // Capturing `this` holds because the destructor drops the filter first, and a compilation that
    // ends later finds its state gone.
    filter_->allow(url, [this, url] {
      view_handlers_->shell_loads();
      webkit_web_view_load_uri(view_.get(), url.c_str());
    });
  }

 private:
  static WebKitWebContext* context() { return webkit_web_context_get_default(); }
  // Beside WebKit's own cache of this program.
  static std::string rules_folder() {
    const char* program = g_get_prgname();
    // A program named `demo` gets `demo/content-rules` under the user's cache folder.
    GChars folder(g_build_filename(g_get_user_cache_dir(), program != nullptr ? program : "ostrin",
                                   "content-rules", nullptr));
    return folder.get();
  }

  // Declared first, so destroyed last: the bridge needs the scheme for its whole life.
  AssetScheme scheme_;
  GRef<WebKitUserContentManager> content_;
  std::optional<PageBridge> bridge_;
  GRef<WebKitWebView> view_;
  std::optional<ViewHandlers> view_handlers_;
  std::optional<TopFrameFilter> filter_;
};

}  // namespace
}  // namespace ostrin::gtk

extern "C" G_MODULE_EXPORT ostrin::gtk::WebView* ostrin_make_web_view(
    const ostrin::gtk::EngineServices& services, const ostrin::BuiltInConfig& config,
    const ostrin::AppHooks& hooks, ostrin::WindowHandlers handlers, const std::string& background) {
  // Comes first so that records made while the view is built reach the log.
  ostrin::gtk::log_to_program(services);
  auto view = std::make_unique<ostrin::gtk::EngineView>(config, hooks);
  if (!view->make_view(std::move(handlers), background)) return nullptr;
  // The caller owns the view from here; on the failure above it is destroyed instead.
  return view.release();
}
