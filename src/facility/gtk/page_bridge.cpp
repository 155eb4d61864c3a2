/*
 * Connects the page with the program in both directions. A call leaves the relay script as a DOM
 * event, reaches the bridge script in the isolated world, and goes on as a script message to
 * on_message and handle, which checks it and runs the command hook; the reply travels back to
 * settle the page's promise. Channel messages go the other way, from a PageSend through post_to_ui
 * to ostrinDeliver. Link is shared by the bridge and its senders, and its page count tells which
 * page a channel belongs to.
 */
#include "facility/gtk/page_bridge.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "facility/glib.h"
#include "facility/gtk/asset_scheme.h"
#include "facility/gtk/ui_thread.h"
#include "facility/logging.h"
#include "facility/url.h"

namespace ostrin::gtk {
namespace {

// The isolated script world that alone sees the command handler.
constexpr const char* kWorld = "ostrin";
// The same name is written out in the bridge script and in the signal detail the constructor
// connects to; all three must change together.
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

// A WebKitUserScript is a reference-counted boxed type, not a GObject, so GRef does not fit it.
struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const noexcept { webkit_user_script_unref(script); }
};
using UserScript = std::unique_ptr<WebKitUserScript, UserScriptUnref>;

void add_scripts(WebKitUserContentManager* content) {
  // Limits both scripts to the asset origin: a page of another origin shown in the same view gets
  // neither the page API nor the bridge.
  const std::string allowed = std::string(kAssetOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  // Injected at document start, so that the listeners of both scripts are in place before the
  // page's own scripts can call invoke.
  const UserScript bridge(webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow_list, nullptr));
  const UserScript relay(webkit_user_script_new(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                allow_list, nullptr));
  webkit_user_content_manager_add_script(content, bridge.get());
  webkit_user_content_manager_add_script(content, relay.get());
}

}  // namespace

// Senders of the page's channels hold this, not the bridge: a sender may outlive both the
// page (then it fails) and the bridge (then nothing runs).
struct PageBridge::Link {
  std::atomic<std::uint64_t> page{0};  // counts the pages committed in the view
  WebKitWebView* view = nullptr;       // user-interface thread only; none once it is gone
};

namespace {

// The sender of channel `id` of page `page`, which delivers on the user-interface thread.
PageSend channel_sender(std::shared_ptr<PageBridge::Link> link, std::uint64_t page,
                        std::int64_t id) {
  return [link = std::move(link), page, id](std::string json) -> std::expected<void, std::string> {
    // An early refusal on the sender's own thread. The page may still change before the posted
    // work runs, hence the second check there; success here means queued, not delivered. A channel
    // made on page 3 fails once the count is 4.
    if (link->page.load() != page) return std::unexpected(std::string("the page is gone"));
    post_to_ui([link, page, id, json = std::move(json)] {
      // The view is looked at only here, on the user-interface thread, because another thread
      // could see it vanish between check and use.
      if (link->page.load() != page || link->view == nullptr) return;
      GVariantDict arguments;
      g_variant_dict_init(&arguments, nullptr);
      // The format "x" reads a 64-bit integer from the variable arguments, so the cast must match
      // it.
      g_variant_dict_insert(&arguments, "channel", "x", static_cast<gint64>(id));
      // Passed as an argument, not pasted into the script text, so the message needs no quoting.
      g_variant_dict_insert(&arguments, "json", "s", json.c_str());
      webkit_web_view_call_async_javascript_function(link->view, "ostrinDeliver(channel, json);",
                                                     -1, g_variant_dict_end(&arguments), kWorld,
                                                     nullptr, nullptr, nullptr, nullptr);
    });
    return {};
  };
}

}  // namespace

PageBridge::PageBridge(WebKitUserContentManager* content, const AppHooks& hooks)
    : content_(content), hooks_(hooks), link_(std::make_shared<Link>()) {
  add_scripts(content_);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler,
                                                                         kWorld);
  g_signal_connect(content_, "script-message-with-reply-received::ostrin", G_CALLBACK(on_message),
                   this);
}

PageBridge::~PageBridge() {
  // Raising the count makes the remaining senders fail, and with the view cleared, work already
  // posted returns without touching it. Senders keep Link itself alive through their shared
  // pointers.
  page_gone();
  link_->view = nullptr;
  g_signal_handlers_disconnect_by_data(content_, this);
  webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kHandler,
                                                                         kWorld);
}

// The pointer is borrowed. Until it is set, channel deliveries are dropped and handle has no
// address to judge a message by.
void PageBridge::attach_view(WebKitWebView* view) {
  link_->view = view;
}

// Senders made earlier hold a smaller number and fail from now on; channels of later messages take
// the new one.
void PageBridge::page_gone() {
  link_->page.fetch_add(1);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) noexcept {
  // Becomes true only when handle returns, and each of its normal returns has sent a reply. An
  // exception leaves it false, so the page's promise does not stay pending.
  bool answered = false;
  guarded("page-message", [&] {
    static_cast<PageBridge*>(self)->handle(value, reply);
    answered = true;
  });
  // A command that failed inside the shell rejects the page's promise, never resolves it.
  if (!answered) webkit_script_message_reply_return_error_message(reply, "the command failed");
  // Tells WebKit that the reply is dealt with here.
  return TRUE;
}

void PageBridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  const auto refuse = [&](const std::string& why) {
    webkit_script_message_reply_return_error_message(reply, why.c_str());
  };
  // The message carries no origin: the view must be showing the embedded pages now.
  const char* uri = link_->view != nullptr ? webkit_web_view_get_uri(link_->view) : nullptr;
  if (!on_asset_origin(uri)) {
    log::warn("ostrin::commands", "command.refused origin={}", origin_text(uri ? uri : ""));
    return refuse("refused");
  }
  GChars text(jsc_value_to_string(value));
  // With exceptions off, malformed text parses to a discarded value, which is no object and so is
  // refused below.
  const auto message = nlohmann::json::parse(text ? text.get() : "", nullptr, false);
  if (!message.is_object() || !message.contains("command") || !message["command"].is_string())
    return refuse("not a command");
  // Read before the command runs, so the channels it is given belong to the page that sent the
  // message.
  const std::uint64_t page = link_->page.load();
  // Turns an argument such as {"ostrinChannel": 5}, the form the relay's Channel serializes to,
  // into a sender; any other shape gives nullopt. The lambda borrows this call's locals and is
  // valid only while the hook runs, but the senders it returns hold copies and may be kept.
  const ChannelArgument channel = [&](const nlohmann::json& argument) -> std::optional<PageSend> {
    if (!argument.is_object() || !argument.contains("ostrinChannel") ||
        !argument["ostrinChannel"].is_number_integer())
      return std::nullopt;
    return channel_sender(link_, page, argument["ostrinChannel"].get<std::int64_t>());
  };
  // A message without args runs the command with an empty object.
  const auto args = message.contains("args") ? message["args"] : nlohmann::json::object();
  auto result = hooks_.command(message["command"].get<std::string>(), args, channel);
  // The hook's error text becomes the message of the Error that the page's promise is rejected
  // with.
  if (!result) return refuse(result.error());
  // Success carries no data: the promise resolves with null, made in the context the message came
  // from.
  GRef<JSCValue> null(jsc_value_new_null(jsc_value_get_context(value)));
  webkit_script_message_reply_return_value(reply, null.get());
}

}  // namespace ostrin::gtk
