#include "facility/gtk/engine/view_handlers.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include <libsoup/soup.h>

#include "facility/glib.h"
#include "facility/logging.h"

namespace ostrin::gtk {
namespace {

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

std::string request_uri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

// Where a navigation happens: WebKit names it only for the request a server redirect makes.
NavigationTarget target_of(WebKitNavigationAction* action) {
  if (!webkit_navigation_action_is_redirect(action))
    return webkit_navigation_action_is_user_gesture(action) ? NavigationTarget::Clicked
                                                            : NavigationTarget::Unknown;
  SoupMessageHeaders* headers =
      webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action));
  const char* destination =
      headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  if (destination == nullptr) return NavigationTarget::Unknown;
  const std::string_view kind = destination;
  if (kind == "document") return NavigationTarget::Window;
  if (kind == "iframe" || kind == "frame") return NavigationTarget::Frame;
  return NavigationTarget::Unknown;
}

// WebKit's code for a load its content rules blocked before the request left.
constexpr gint kBlockedByContentRules = 104;

bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  return disposition != nullptr && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

// What the shell knows of one download. The window's handlers may be gone before it ends.
struct DownloadState {
  std::weak_ptr<const WindowHandlers> handlers;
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
    const auto handlers = state.handlers.lock();
    auto path = handlers ? handlers->download_requested(state.url, proposed) : std::nullopt;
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
  const auto handlers = state.handlers.lock();
  if (state.cancelled || !handlers) return;
  guarded("download-finished", [&] {
    std::optional<std::filesystem::path> path;
    if (const char* destination = webkit_download_get_destination(download)) {
      GChars file(g_filename_from_uri(destination, nullptr, nullptr));
      if (file) path = file.get();
    }
    handlers->download_finished(state.url, path, !state.failed);
  });
}

}  // namespace

ViewHandlers::ViewHandlers(WebKitWebView* view, WindowHandlers handlers, PageBridge& bridge)
    : view_(view),
      context_(webkit_web_view_get_context(view)),
      handlers_(std::make_shared<const WindowHandlers>(std::move(handlers))),
      bridge_(bridge) {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
}

ViewHandlers::~ViewHandlers() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(context_, this);
}

gboolean ViewHandlers::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) noexcept {
  auto& handlers = *static_cast<ViewHandlers*>(self);
  return guarded(
      "decide-policy",
      [&]() -> gboolean {
        switch (type) {
          case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            return handlers.decide_navigation(decision);
          case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            webkit_policy_decision_ignore(decision);
            handlers.handlers_->new_window(request_uri(action));
            return TRUE;
          }
          case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            return handlers.decide_response(decision);
          default:
            return FALSE;
        }
      },
      static_cast<gboolean>(FALSE));
}

// WebKit asks for the window's page and its frames alike and tells them apart only for a
// server redirect: what only a frame may show is let through now; the window's own load of it
// is blocked by the content rules before its request leaves (`on_load_failed`), or refused at
// its response or, for a page without one, once it is there (`committed`).
gboolean ViewHandlers::decide_navigation(WebKitPolicyDecision* decision) {
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = request_uri(action);
  const NavigationVerdict verdict = handlers_->navigation(uri, target_of(action));
  if (verdict == NavigationVerdict::Ignore) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (verdict == NavigationVerdict::Load) allowed_uri_ = uri;
  webkit_policy_decision_use(decision);
  return TRUE;
}

gboolean ViewHandlers::decide_response(WebKitPolicyDecision* decision) {
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  const char* uri = webkit_uri_response_get_uri(response);
  if (!handlers_->window_page(uri != nullptr ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_attachment(response) ||
      !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* ViewHandlers::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                   gpointer self) noexcept {
  guarded("create",
          [&] { static_cast<ViewHandlers*>(self)->handlers_->new_window(request_uri(action)); });
  return nullptr;  // never a second window
}

void ViewHandlers::on_load_changed(WebKitWebView* view, WebKitLoadEvent event,
                                   gpointer self) noexcept {
  guarded("load-changed", [&] {
    auto& handlers = *static_cast<ViewHandlers*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED)  // the view may not know the address of its first load yet
      handlers.handlers_->page_load(PageLoad::Started, uri != nullptr && *uri != '\0'
                                                           ? std::string(uri)
                                                           : handlers.allowed_uri_);
    else if (event == WEBKIT_LOAD_COMMITTED)
      handlers.committed();
    else if (event == WEBKIT_LOAD_FINISHED)
      handlers.handlers_->page_load(PageLoad::Finished, uri != nullptr ? uri : "");
  });
}

// The earlier page's channels are gone. A page that came without a response (about:blank) and
// that the window may not show is taken back: the page before it returns, from WebKit's
// cache when it kept it.
void ViewHandlers::committed() {
  bridge_.page_gone();
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !g_str_has_prefix(uri, "about:") || handlers_->window_page(uri)) return;
  if (restores_ < kRestores && webkit_web_view_can_go_back(view_)) {
    ++restores_;
    webkit_web_view_go_back(view_);
    return;
  }
  log::warn("ostrin::window", "window.restore_given_up restores={}", restores_);
}

// A load of the window's page that failed before its response, or that the content rules
// blocked before its request left: one the window may not show leaves the page as it was,
// without WebKit's error page.
gboolean ViewHandlers::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                      gpointer self) noexcept {
  return guarded(
      "load-failed",
      [&]() -> gboolean {
        // Already refused when it was asked for or at its response.
        if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                            WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
          return TRUE;
        // Another navigation took its place.
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
          return FALSE;
        const auto& handlers = *static_cast<ViewHandlers*>(self)->handlers_;
        const bool shown = handlers.window_page(uri != nullptr ? uri : "");
        if (g_error_matches(error, WEBKIT_POLICY_ERROR, kBlockedByContentRules)) return TRUE;
        return shown ? FALSE : TRUE;
      },
      static_cast<gboolean>(FALSE));
}

void ViewHandlers::on_web_process_terminated(WebKitWebView*,
                                             WebKitWebProcessTerminationReason reason,
                                             gpointer self) noexcept {
  guarded("web-process-terminated", [&] {
    auto& handlers = *static_cast<ViewHandlers*>(self);
    handlers.bridge_.page_gone();
    handlers.handlers_->web_process_ended(std::string(reason_text(reason)));
  });
}

void ViewHandlers::on_download_started(WebKitWebContext*, WebKitDownload* download,
                                       gpointer self) noexcept {
  guarded("download-started", [&] {
    auto& handlers = *static_cast<ViewHandlers*>(self);
    if (webkit_download_get_web_view(download) != handlers.view_) return;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    auto state = std::make_unique<DownloadState>(
        DownloadState{handlers.handlers_, uri != nullptr ? uri : ""});
    DownloadState* raw = state.get();
    g_object_set_data_full(
        G_OBJECT(download), "ostrin-download", state.release(),
        [](gpointer data) noexcept { delete static_cast<DownloadState*>(data); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), raw);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), raw);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), raw);
  });
}

}  // namespace ostrin::gtk
