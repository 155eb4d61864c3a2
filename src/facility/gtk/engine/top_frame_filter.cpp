#include "facility/gtk/engine/top_frame_filter.h"

#include <deque>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "facility/app.h"
#include "facility/glib.h"
#include "facility/logging.h"
#include "facility/url.h"

namespace ostrin::gtk {
namespace {

constexpr std::string_view kFrameFilterTarget = "ostrin::window";
constexpr char kIdentifier[] = "top-frame";

// The start of every address on the origin of `url`, as WebKit spells it, as a pattern.
std::string origin_pattern(const Origin& origin) {
  std::string text = origin.scheme + "://" + origin.host;
  const bool default_port = origin.port == 0 || (origin.scheme == "http" && origin.port == 80) ||
                            (origin.scheme == "https" && origin.port == 443);
  if (!default_port) text += ":" + std::to_string(origin.port);
  text += "/";
  std::string pattern = "^";
  for (const char c : text) {
    if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// Every document of the top frame is blocked, but those of the allowed origins.
std::string rules(const std::string& url) {
  const auto document_of_top = [](std::string filter) {
    return nlohmann::json{{"url-filter", std::move(filter)},
                          {"resource-type", nlohmann::json::array({"document"})},
                          {"load-context", nlohmann::json::array({"top-frame"})}};
  };
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"trigger", document_of_top(".*")}, {"action", {{"type", "block"}}}});
  for (const auto& allowed : {origin_of(kAssetOrigin), origin_of(url)})
    if (allowed)
      list.push_back({{"trigger", document_of_top(origin_pattern(*allowed))},
                      {"action", {{"type", "ignore-previous-rules"}}}});
  return list.dump();
}

}  // namespace

struct TopFrameFilter::State {
  WebKitUserContentManager* content;
  GRef<WebKitUserContentFilterStore> store;
  struct Request {
    std::string url;
    std::function<void()> then;
  };
  std::deque<Request> requests;  // the first is being compiled

  void compile(const std::weak_ptr<State>& self) {
    const std::string source = rules(requests.front().url);
    const GBytesPtr bytes(g_bytes_new(source.data(), source.size()));
    webkit_user_content_filter_store_save(store.get(), kIdentifier, bytes.get(), nullptr, on_saved,
                                          new std::weak_ptr<State>(self));
  }

  static void on_saved(GObject* store, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::weak_ptr<State>> owner(static_cast<std::weak_ptr<State>*>(data));
    GError* raw = nullptr;
    // A boxed type, not an object: released with its own unref.
    const std::unique_ptr<WebKitUserContentFilter, decltype(&webkit_user_content_filter_unref)>
        filter(webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store),
                                                            result, &raw),
               webkit_user_content_filter_unref);
    GErrorPtr error(raw);
    const auto state = owner->lock();
    if (!state) return;  // the view is gone
    guarded("content rules saved", [&] {
      webkit_user_content_manager_remove_all_filters(state->content);
      if (filter)
        webkit_user_content_manager_add_filter(state->content, filter.get());
      else  // what the window's page becomes is still refused at its response
        log::warn(kFrameFilterTarget, "window.rules_failed error={}", error_text(error.get()));
      const auto then = std::move(state->requests.front().then);
      state->requests.pop_front();
      if (!state->requests.empty()) state->compile(state);
      if (then) then();
    });
  }
};

TopFrameFilter::TopFrameFilter(WebKitUserContentManager* content, const std::string& folder)
    : state_(std::make_shared<State>(State{
          content,
          GRef<WebKitUserContentFilterStore>(webkit_user_content_filter_store_new(folder.c_str())),
          {}})) {}

TopFrameFilter::~TopFrameFilter() = default;

void TopFrameFilter::allow(const std::string& url, std::function<void()> then) {
  // A page of the asset origin goes nowhere on its own: with nothing before it, it does not
  // wait for its rules.
  const bool at_once = state_->requests.empty() && origin_of(url) == origin_of(kAssetOrigin);
  state_->requests.push_back(State::Request{url, at_once ? nullptr : std::move(then)});
  if (state_->requests.size() == 1) state_->compile(state_);
  if (at_once) then();
}

}  // namespace ostrin::gtk
