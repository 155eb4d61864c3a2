#include "facility/gtk/engine/page_bridge.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "facility/glib.h"
#include "facility/gtk/ui_thread.h"
#include "facility/logging.h"

namespace ostrin::gtk {
namespace {

constexpr std::string_view kBridgeTarget = "ostrin::commands";

// The isolated script world of the bridge script.
constexpr const char* kWorld = "ostrin";

// The most a command request may carry, and how much of it one read takes.
constexpr std::size_t kMaxCommand = 1 << 20;
constexpr gsize kReadChunk = 64 * 1024;
// The most channel messages kept for a page that does not take them.
constexpr std::size_t kMaxWaiting = 1024;

// In the isolated world, called with the command and message addresses: carries the relay's
// calls to the shell, and once the page has a channel, asks the shell for its messages, one
// request after the other, and hands them to the relay. Only primitive strings cross between
// the worlds.
constexpr std::string_view kBridgeScript = R"js(((commands, messages) => {
  const post = (address, body) => fetch(address, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body,
    cache: "no-store",
  }).then(async (response) => {
    if (!response.ok) throw new Error(await response.text());
    return response.json();
  });
  const reply = (id, error) => document.dispatchEvent(
      new CustomEvent("ostrin:reply", { detail: JSON.stringify({ id, error }) }));
  document.addEventListener("ostrin:invoke", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try { call = JSON.parse(event.detail); } catch { return; }
    post(commands, JSON.stringify({ command: call.command, args: call.args }))
        .then(() => reply(call.id, null),
              (error) => reply(call.id, String(error && error.message || error)));
  });
  const deliver = (channel, json) => document.dispatchEvent(
      new CustomEvent("ostrin:message", { detail: JSON.stringify({ channel, json }) }));
  let listening = false;
  const listen = () => post(messages, "[]").then((list) => {
    for (const { channel, json } of list) deliver(channel, json);
    listen();
  }, (error) => {
    listening = false;
    console.error("ostrin: no more channel messages:", String(error && error.message || error));
  });
  document.addEventListener("ostrin:listen", () => {
    if (listening) return;
    listening = true;
    listen();
  });
}))js";

// In the page's own world: the page API, `ostrin.invoke(command, args)` and
// `new ostrin.Channel()` with its `onmessage`.
constexpr const char* kRelayScript = R"js((() => {
  let next = 1;
  const pending = new Map();
  const channels = new Map();
  class Channel {
    #id = next++;
    onmessage = null;
    constructor() {
      channels.set(this.#id, this);
      document.dispatchEvent(new CustomEvent("ostrin:listen"));
    }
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

using UserScript = std::unique_ptr<WebKitUserScript, Release<webkit_user_script_unref>>;

// JSON text that never fails: bytes that are no UTF-8 become U+FFFD.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void add_scripts(WebKitUserContentManager* content) {
  const std::string allowed = std::string(kAssetOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  const std::string bridge_source = std::string(kBridgeScript) + "(" +
                                    json_text("/" + std::string(kCommandPath)) + ", " +
                                    json_text("/" + std::string(kMessagesPath)) + ");";
  const UserScript bridge(webkit_user_script_new_for_world(
      bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow_list, nullptr));
  const UserScript relay(webkit_user_script_new(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                allow_list, nullptr));
  webkit_user_content_manager_add_script(content, bridge.get());
  webkit_user_content_manager_add_script(content, relay.get());
}

// Answers a bridge request with `status` and `body`: JSON when it succeeded, else the text the
// page's promise is rejected with.
void answer(WebKitURISchemeRequest* request, guint status, std::string body) {
  const bool done = status == 200;
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, done ? "OK" : "Refused");
  webkit_uri_scheme_response_set_content_type(
      response.get(), done ? "application/json" : "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

// Commands being read and senders of the page's channels hold this, not the bridge: they may
// outlive both the page (then they fail) and the bridge (then nothing runs).
struct PageBridge::Link {
  std::atomic<std::uint64_t> page{0};  // counts the pages committed in the view
  // The rest: user-interface thread only. The view and hooks are none once the bridge is gone.
  WebKitWebView* view = nullptr;
  const AppHooks* hooks = nullptr;
  nlohmann::json waiting = nlohmann::json::array();  // the page's messages not yet taken
  GRef<WebKitURISchemeRequest> taker;                // the page's request for them
};

namespace {

using Link = PageBridge::Link;

// Hands the waiting messages to the page's request for them, if there is one.
void hand_over(Link& link) {
  if (!link.taker || link.waiting.empty()) return;
  const GRef<WebKitURISchemeRequest> taker = std::move(link.taker);
  answer(taker.get(), 200, json_text(link.waiting));
  link.waiting = nlohmann::json::array();
}

// The page's messages end: those waiting are dropped, its request for them fails.
void end_messages(Link& link) {
  link.waiting = nlohmann::json::array();
  if (const GRef<WebKitURISchemeRequest> taker = std::move(link.taker))
    answer(taker.get(), 409, "the page is gone");
}

// The sender of channel `id` of page `page`, which delivers on the user-interface thread.
PageSend channel_sender(std::shared_ptr<Link> link, std::uint64_t page, std::int64_t id) {
  return [link = std::move(link), page, id](std::string json) -> std::expected<void, std::string> {
    if (link->page.load() != page) return std::unexpected(std::string("the page is gone"));
    post_to_ui([link, page, id, json = std::move(json)] {
      if (link->page.load() != page || link->view == nullptr) return;
      if (link->waiting.size() >= kMaxWaiting) {
        log::warn(kBridgeTarget, "channel.dropped channel={} waiting={}", id, link->waiting.size());
        link->waiting.erase(link->waiting.begin());
      }
      link->waiting.push_back({{"channel", id}, {"json", json}});
      hand_over(*link);
    });
    return {};
  };
}

// One command request while its body is read.
struct CommandRead {
  std::shared_ptr<Link> link;
  GRef<WebKitURISchemeRequest> request;
  GRef<GInputStream> body;
  std::uint64_t page = 0;  // the page that sent it
  std::string text;
};

void run_command(const CommandRead& read) {
  const auto message = nlohmann::json::parse(read.text, nullptr, false);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string())
    return answer(read.request.get(), 400, "not a command");
  const ChannelArgument channel = [&](const nlohmann::json& argument) -> std::optional<PageSend> {
    if (!argument.is_object() || !argument.contains("ostrinChannel") ||
        !argument["ostrinChannel"].is_number_integer())
      return std::nullopt;
    return channel_sender(read.link, read.page, argument["ostrinChannel"].get<std::int64_t>());
  };
  const auto args = message.contains("args") ? message["args"] : nlohmann::json::object();
  auto result = read.link->hooks->command(message["command"].get<std::string>(), args, channel);
  if (!result) return answer(read.request.get(), 422, result.error());
  answer(read.request.get(), 200, "null");
}

// The whole body is there: the command runs when its page and the bridge still are.
void finish_command(const CommandRead& read) {
  const Link& link = *read.link;
  if (link.view == nullptr || link.hooks == nullptr)
    return answer(read.request.get(), 503, "the window is gone");
  if (link.page.load() != read.page) return answer(read.request.get(), 409, "the page is gone");
  bool answered = false;
  guarded("page-message", [&] {
    run_command(read);
    answered = true;
  });
  // A command that failed inside the shell rejects the page's promise, never resolves it.
  if (!answered) answer(read.request.get(), 500, "the command failed");
}

void read_more(std::unique_ptr<CommandRead> read);

// One read of a command's body: the next one started, or the request answered.
void read_step(std::unique_ptr<CommandRead>& read, GObject* stream, GAsyncResult* result) {
  GError* raw = nullptr;
  GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &raw));
  GErrorPtr error(raw);
  if (!bytes) {
    log::warn(kBridgeTarget, "command.unread error={}", error_text(error.get()));
    return answer(read->request.get(), 400, "not a command");
  }
  gsize size = 0;
  const auto* chunk = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  if (size == 0) return finish_command(*read);
  if (read->text.size() + size > kMaxCommand) {
    log::warn(kBridgeTarget, "command.too_large limit={}", kMaxCommand);
    return answer(read->request.get(), 413, "the command is too large");
  }
  read->text.append(chunk, size);
  read_more(std::move(read));
}

void on_read(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<CommandRead> read(static_cast<CommandRead*>(data));
  const bool went_on = guarded(
      "command-read",
      [&] {
        read_step(read, stream, result);
        return true;
      },
      false);
  // Still ours after a failure inside: the page's promise is rejected, never left waiting.
  if (!went_on && read)
    guarded("command-read", [&] { answer(read->request.get(), 500, "the command failed"); });
}

void read_more(std::unique_ptr<CommandRead> read) {
  GInputStream* body = read->body.get();
  g_input_stream_read_bytes_async(body, kReadChunk, G_PRIORITY_DEFAULT, nullptr, on_read,
                                  read.release());
}

// A request of the embedded pages for `path` (the scheme checked its origin).
void take_request(const std::shared_ptr<Link>& link, WebKitURISchemeRequest* request,
                  std::string_view path) {
  if (link->view == nullptr || webkit_uri_scheme_request_get_web_view(request) != link->view) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused"));
    return webkit_uri_scheme_request_finish_error(request, error.get());
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  GRef<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
  if (method == nullptr || std::string_view(method) != "POST" || !body)
    return answer(request, 405, "not a command");
  if (path == kMessagesPath) {
    // One request waits at a time; one that came before it is over.
    if (const GRef<WebKitURISchemeRequest> earlier = std::move(link->taker))
      answer(earlier.get(), 200, "[]");
    link->taker.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    return hand_over(*link);
  }
  auto read = std::make_unique<CommandRead>();
  read->link = link;
  read->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  read->body = std::move(body);
  read->page = link->page.load();
  read_more(std::move(read));
}

}  // namespace

PageBridge::PageBridge(WebKitUserContentManager* content, AssetScheme& scheme,
                       const AppHooks& hooks)
    : scheme_(scheme), link_(std::make_shared<Link>()) {
  link_->hooks = &hooks;
  add_scripts(content);
  scheme_.take_bridge([link = link_](WebKitURISchemeRequest* request, std::string_view path) {
    take_request(link, request, path);
  });
}

PageBridge::~PageBridge() {
  scheme_.take_bridge(nullptr);
  page_gone();
  link_->view = nullptr;
  link_->hooks = nullptr;
}

void PageBridge::attach_view(WebKitWebView* view) {
  link_->view = view;
}

void PageBridge::page_gone() {
  link_->page.fetch_add(1);
  end_messages(*link_);
}

}  // namespace ostrin::gtk
