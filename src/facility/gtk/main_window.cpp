#include "facility/gtk/main_window.h"

#include <optional>
#include <string_view>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "facility/file.h"
#include "facility/gtk/glib_ptr.h"
#include "facility/logging.h"

namespace ostrin::gtk {
namespace {

constexpr std::string_view kTarget = "ostrin::window";
// The isolated script world that alone sees the command handler.
constexpr const char* kWorld = "ostrin";
constexpr const char* kHandler = "ostrin";

// In the isolated world: carries the relay's calls to the command handler and the shell's
// channel messages to the relay. Only primitive strings cross between the worlds.
constexpr const char* kBridgeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.ostrin;
  const reply = (id, error) => document.dispatchEvent(
      new CustomEvent("ostrin:reply", { detail: JSON.stringify({ id, error }) }));
  document.addEventListener("ostrin:invoke", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try { call = JSON.parse(event.detail); } catch { return; }
    handler.postMessage(JSON.stringify({ command: call.command, args: call.args }))
        .then(() => reply(call.id, null),
              (error) => reply(call.id, String(error && error.message || error)));
  });
  globalThis.ostrinDeliver = (channel, json) => document.dispatchEvent(
      new CustomEvent("ostrin:message", { detail: JSON.stringify({ channel, json }) }));
})();)js";

// In the page's own world: the page API, `ostrin.invoke(command, args)` and
// `new ostrin.Channel()` with its `onmessage`.
constexpr const char* kRelayScript = R"js((() => {
  let next = 1;
  const pending = new Map();
  const channels = new Map();
  class Channel {
    #id = next++;
    onmessage = null;
    constructor() { channels.set(this.#id, this); }
    toJSON() { return { ostrinChannel: this.#id }; }
  }
  document.addEventListener("ostrin:reply", (event) => {
    const { id, error } = JSON.parse(event.detail);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (error === null) call.resolve(null);
    else call.reject(new Error(error));
  });
  document.addEventListener("ostrin:message", (event) => {
    const { channel, json } = JSON.parse(event.detail);
    const target = channels.get(channel);
    if (target && typeof target.onmessage === "function") target.onmessage(json);
  });
  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("ostrin:invoke",
        { detail: JSON.stringify({ id, command, args }) }));
  });
  Object.defineProperty(globalThis, "ostrin",
      { value: Object.freeze({ invoke, Channel }), enumerable: false });
})();)js";

std::string origin_text(const char* uri) {
  if (uri == nullptr) return "-";
  const char* scheme = g_uri_peek_scheme(uri);  // interned
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::string host = parsed != nullptr && g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed)
                                                                            : std::string("-");
  if (parsed != nullptr) g_uri_unref(parsed);
  return std::string(scheme != nullptr ? scheme : "-") + "://" + host;
}

bool from_assets(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(std::string(kAssetOrigin) + "/");
}

// The colour scheme the engine picks for prefers-color-scheme.
bool prefers_dark() {
  const char* forced = g_getenv("GTK_THEME");  // "Adwaita:dark" overrides the settings
  if (forced != nullptr && std::string_view(forced).ends_with(":dark")) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
               nullptr);
  GChars owned(theme);
  const std::string_view name = theme != nullptr ? theme : "";
  return dark || name.ends_with("-dark") || name.ends_with(":dark");
}

std::string_view reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated_by_api";
  }
  return "unknown";
}

// What the shell knows of one download.
struct DownloadState {
  const WindowHandlers* handlers;
  std::string url;
  bool cancelled = false;  // by the shell: nothing more is reported
  bool failed = false;
};

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested,
                               gpointer data) noexcept {
  auto& state = *static_cast<DownloadState*>(data);
  const auto decide = [&]() -> gboolean {
    std::optional<std::filesystem::path> proposed;
    if (suggested != nullptr && *suggested != '\0') proposed = suggested;
    auto path = state.handlers->download_requested(state.url, proposed);
    if (!path) {
      state.cancelled = true;
      webkit_download_cancel(download);
      return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    GChars file_uri(g_filename_to_uri(path->c_str(), nullptr, nullptr));
    if (file_uri) webkit_download_set_destination(download, file_uri.get());
    return TRUE;
  };
  return guarded("decide-destination", decide, static_cast<gboolean>(TRUE));
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) noexcept {
  static_cast<DownloadState*>(data)->failed = true;  // "finished" follows
}

void on_download_finished(WebKitDownload* download, gpointer data) noexcept {
  auto& state = *static_cast<DownloadState*>(data);
  if (state.cancelled) return;
  guarded("download-finished", [&] {
    std::optional<std::filesystem::path> path;
    if (const char* destination = webkit_download_get_destination(download)) {
      GChars file(g_filename_from_uri(destination, nullptr, nullptr));
      if (file) path = file.get();
    }
    state.handlers->download_finished(state.url, path, !state.failed);
  });
}

}  // namespace

// Senders of the page's channels hold this, not the window: a sender may outlive both the
// page (then it fails) and the window (then nothing runs).
struct MainWindow::PageLink {
  std::atomic<std::uint64_t> page{0};  // counts the pages committed in the view
  WebKitWebView* view = nullptr;       // user-interface thread only; none once it is gone
};

MainWindow::MainWindow(const AppConfig& config, const AppHooks& hooks, WindowHandlers handlers,
                       std::filesystem::path geometry_file)
    : config_(config),
      hooks_(hooks),
      handlers_(std::move(handlers)),
      geometry_file_(std::move(geometry_file)),
      link_(std::make_shared<PageLink>()) {}

MainWindow::~MainWindow() {
  link_->view = nullptr;
  if (context_ != nullptr) g_signal_handlers_disconnect_by_data(context_, this);
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (content_ != nullptr) g_object_unref(content_);
}

std::expected<std::unique_ptr<MainWindow>, std::string> MainWindow::create(
    GtkApplication* application, const AppConfig& config, const AppHooks& hooks,
    const WindowEntry& entry, WindowHandlers handlers, std::filesystem::path geometry_file) {
  std::unique_ptr<MainWindow> window(
      new MainWindow(config, hooks, std::move(handlers), std::move(geometry_file)));
  window->build(application, entry);
  if (window->view_ == nullptr) return std::unexpected(std::string("the web view cannot exist"));
  return window;
}

void MainWindow::build(GtkApplication* application, const WindowEntry& entry) {
  context_ = webkit_web_context_get_default();
  static bool scheme_registered = false;  // once per process and context
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(context_, "ostrin", on_asset_request, this, nullptr);
    scheme_registered = true;
  }
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);

  content_ = webkit_user_content_manager_new();
  const std::string allowed = std::string(kAssetOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow_list, nullptr);
  WebKitUserScript* relay =
      webkit_user_script_new(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, bridge);
  webkit_user_content_manager_add_script(content_, relay);
  webkit_user_script_unref(bridge);
  webkit_user_script_unref(relay);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler,
                                                                         kWorld);
  g_signal_connect(content_, "script-message-with-reply-received::ostrin",
                   G_CALLBACK(on_page_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, nullptr));
  link_->view = view_;
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // The page's background from the first frame on, in the window and in the view, so that
  // nothing white shows while the engine starts.
  GdkRGBA background{};
  const char* colour = prefers_dark() ? "#171A20" : "#F5F6F8";
  gdk_rgba_parse(&background, colour);
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, entry.title.c_str());
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GdkGeometry hints{};
  hints.min_width = entry.min_width;
  hints.min_height = entry.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The saved geometry, when it is usable; otherwise the entry's size.
  width_ = entry.width;
  height_ = entry.height;
  if (auto saved = read_whole_file(geometry_file_)) {
    const auto state = nlohmann::json::parse(*saved, nullptr, false);
    const auto number = [&](const char* key) -> std::optional<int> {
      if (!state.is_object() || !state.contains(key) || !state[key].is_number_integer())
        return std::nullopt;
      return state[key].get<int>();
    };
    if (auto w = number("width"), h = number("height");
        w && h && *w >= entry.min_width && *h >= entry.min_height && *w < 100000 && *h < 100000) {
      width_ = *w;
      height_ = *h;
    }
    if (auto x = number("x"), y = number("y"); x && y) {
      x_ = *x;
      y_ = *y;
      positioned_ = true;
    }
    maximized_ = state.is_object() && state.value("maximized", false) == true;
  }
  gtk_window_set_default_size(window_, width_, height_);
  if (positioned_) gtk_window_move(window_, x_, y_);
  if (maximized_) gtk_window_maximize(window_);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_window_set_application(window_, application);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

  webkit_web_view_load_uri(view_, (std::string(kAssetOrigin) + "/" + entry.page).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

void MainWindow::navigate(const std::string& url) {
  if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
}

void MainWindow::bring_to_front() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::save_geometry() {
  const nlohmann::json state = {
      {"width", width_}, {"height", height_}, {"x", x_}, {"y", y_}, {"maximized", maximized_}};
  std::filesystem::path temporary = geometry_file_;
  temporary += ".tmp";
  if (auto made = make_folders(geometry_file_.parent_path()); !made) {
    log::warn(kTarget, "window.state_unwritable error={}", made.error());
    return;
  }
  if (auto saved = replace_file(geometry_file_, temporary, state.dump()); !saved)
    log::warn(kTarget, "window.state_unwritable error={}", saved.error());
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  guarded("delete-event", [&] {
    auto& window = *static_cast<MainWindow*>(self);
    window.save_geometry();
    if (window.hooks_.close_requested) window.hooks_.close_requested();
  });
  return TRUE;  // the close is always prevented; the shell decides
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEvent*, gpointer self) noexcept {
  auto& window = *static_cast<MainWindow*>(self);
  if (!window.maximized_) {
    gtk_window_get_size(window.window_, &window.width_, &window.height_);
    gtk_window_get_position(window.window_, &window.x_, &window.y_);
  }
  return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event,
                                     gpointer self) noexcept {
  auto& window = *static_cast<MainWindow*>(self);
  window.maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) noexcept {
  auto& window = *static_cast<MainWindow*>(self);
  return guarded(
      "decide-policy",
      [&]() -> gboolean {
        switch (type) {
          case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && window.handlers_.navigation(uri)) {
              window.allowed_uri_ = uri;
              webkit_policy_decision_use(decision);
            } else
              webkit_policy_decision_ignore(decision);
            return TRUE;
          }
          case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            webkit_policy_decision_ignore(decision);
            window.handlers_.new_window(uri != nullptr ? uri : "");
            return TRUE;
          }
          case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
              return FALSE;
            WebKitURIResponse* response =
                webkit_response_policy_decision_get_response(response_decision);
            SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
            const char* disposition =
                headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition")
                                   : nullptr;
            const bool attachment =
                disposition != nullptr && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
            if (attachment ||
                !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
              webkit_policy_decision_download(decision);
              return TRUE;
            }
            return FALSE;
          }
          default:
            return FALSE;
        }
      },
      static_cast<gboolean>(FALSE));
}

GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                 gpointer self) noexcept {
  guarded("create", [&] {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<MainWindow*>(self)->handlers_.new_window(uri != nullptr ? uri : "");
  });
  return nullptr;  // never a second window
}

void MainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event,
                                 gpointer self) noexcept {
  guarded("load-changed", [&] {
    auto& window = *static_cast<MainWindow*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED)  // the view may not know the address of its first load yet
      window.handlers_.page_load(PageLoad::Started, uri != nullptr && *uri != '\0'
                                                        ? std::string(uri)
                                                        : window.allowed_uri_);
    else if (event == WEBKIT_LOAD_COMMITTED)
      window.link_->page.fetch_add(1);  // the earlier page's channels are gone
    else if (event == WEBKIT_LOAD_FINISHED)
      window.handlers_.page_load(PageLoad::Finished, uri != nullptr ? uri : "");
  });
}

void MainWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self) noexcept {
  guarded("web-process-terminated", [&] {
    auto& window = *static_cast<MainWindow*>(self);
    window.link_->page.fetch_add(1);
    window.handlers_.web_process_ended(std::string(reason_text(reason)));
  });
}

void MainWindow::on_download_started(WebKitWebContext*, WebKitDownload* download,
                                     gpointer self) noexcept {
  guarded("download-started", [&] {
    auto& window = *static_cast<MainWindow*>(self);
    if (webkit_download_get_web_view(download) != window.view_) return;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    auto* state = new DownloadState{&window.handlers_, uri != nullptr ? uri : ""};
    g_object_set_data_full(
        G_OBJECT(download), "ostrin-download", state,
        [](gpointer data) noexcept { delete static_cast<DownloadState*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
  });
}

gboolean MainWindow::on_page_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self) noexcept {
  auto& window = *static_cast<MainWindow*>(self);
  const auto refuse = [&](const std::string& why) {
    webkit_script_message_reply_return_error_message(reply, why.c_str());
  };
  guarded("page-message", [&] {
    // The message carries no origin: the view must be showing the embedded pages now.
    const char* uri = webkit_web_view_get_uri(window.view_);
    if (!from_assets(uri)) {
      log::warn("ostrin::commands", "command.refused origin={}", origin_text(uri));
      refuse("refused");
      return;
    }
    GChars text(jsc_value_to_string(value));
    const auto message = nlohmann::json::parse(text ? text.get() : "", nullptr, false);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
      refuse("not a command");
      return;
    }
    const auto link = window.link_;
    const std::uint64_t page = link->page.load();
    const ChannelArgument channel = [&](const nlohmann::json& argument) -> std::optional<PageSend> {
      if (!argument.is_object() || !argument.contains("ostrinChannel") ||
          !argument["ostrinChannel"].is_number_integer())
        return std::nullopt;
      const auto id = argument["ostrinChannel"].get<std::int64_t>();
      return [link, page, id](std::string json) -> std::expected<void, std::string> {
        if (link->page.load() != page) return std::unexpected(std::string("the page is gone"));
        post_to_ui([link, page, id, json = std::move(json)] {
          if (link->page.load() != page || link->view == nullptr) return;
          GVariantDict arguments;
          g_variant_dict_init(&arguments, nullptr);
          g_variant_dict_insert(&arguments, "channel", "x", static_cast<gint64>(id));
          g_variant_dict_insert(&arguments, "json", "s", json.c_str());
          webkit_web_view_call_async_javascript_function(
              link->view, "ostrinDeliver(channel, json);", -1, g_variant_dict_end(&arguments),
              kWorld, nullptr, nullptr, nullptr, nullptr);
        });
        return {};
      };
    };
    const auto args = message.contains("args") ? message["args"] : nlohmann::json::object();
    auto result = window.hooks_.command(message["command"].get<std::string>(), args, channel);
    if (!result) {
      refuse(result.error());
      return;
    }
    JSCContext* context = jsc_value_get_context(value);
    GRef<JSCValue> null(jsc_value_new_null(context));
    webkit_script_message_reply_return_value(reply, null.get());
  });
  return TRUE;
}

void MainWindow::on_asset_request(WebKitURISchemeRequest* request, gpointer self) noexcept {
  auto& window = *static_cast<MainWindow*>(self);
  guarded("asset-request", [&] {
    const auto fail = [&](GIOErrorEnum code, const char* why) {
      GErrorPtr error(g_error_new_literal(G_IO_ERROR, code, why));
      webkit_uri_scheme_request_finish_error(request, error.get());
    };
    // A foreign page may still ask for an embedded asset: refuse it.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin =
        headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (origin != nullptr && std::string_view(origin) != kAssetOrigin) {
      log::warn(kTarget, "asset.refused origin={}", origin);
      fail(G_IO_ERROR_PERMISSION_DENIED, "refused");
      return;
    }
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (path.starts_with('/'))
      path.remove_prefix(1);
    for (const Asset& asset : window.config_.assets) {
      if (asset.path != path) continue;
      GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
          asset.bytes.data(), static_cast<gssize>(asset.bytes.size()), nullptr));
      GRef<WebKitURISchemeResponse> response(
          webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset.bytes.size())));
      webkit_uri_scheme_response_set_content_type(response.get(), asset.content_type.c_str());
      SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(out, "Content-Security-Policy",
                                  window.config_.content_security_policy.c_str());
      webkit_uri_scheme_response_set_http_headers(response.get(), out);  // takes it
      webkit_uri_scheme_request_finish_with_response(request, response.get());
      return;
    }
    fail(G_IO_ERROR_NOT_FOUND, "no such page");
  });
}

}  // namespace ostrin::gtk
