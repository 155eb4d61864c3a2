#include "facility/http.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ranges>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "facility/glib.h"
#include "facility/handoff.h"
#include "facility/http_body.h"
#include "facility/logging.h"
#include "facility/text.h"

namespace ostrin {
namespace {

using http_body::kAbandoned;
using http_body::kInternalFailure;
using http_body::kMaxRedirects;
using http_body::ResponseBody;
using HttpResult = std::expected<HttpResponse, std::string>;
using Milliseconds = std::chrono::milliseconds;

template <class T>
using Ref = GRef<T>;
using Timer = GSourcePtr;

// Runs `call(data)` once on `context`'s thread; `release` frees `data` whether or not it ran.
void post(GMainContext* context, GSourceFunc call, gpointer data, GDestroyNotify release) {
  const std::unique_ptr<GSource, Release<g_source_unref>> idle(g_idle_source_new());
  g_source_set_callback(idle.get(), call, data, release);
  g_source_attach(idle.get(), context);
}

// The proxies of the environment: http_proxy (lower case only: HTTP_PROXY can be set from a
// request header), https_proxy, all_proxy, no_proxy (a list of hosts, or "*" for none), in
// either case otherwise. Null when they name none.
GProxyResolver* environment_proxies() {
  const auto first = [](std::initializer_list<const char*> names) -> const char* {
    for (const char* name : names)
      if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') return value;
    return nullptr;
  };
  const auto uri = [](const char* value) {
    std::string text(trim_ascii(value));
    return text.find("://") == std::string::npos ? "http://" + text : text;
  };
  const char* all = first({"all_proxy", "ALL_PROXY"});
  const char* http = first({"http_proxy"});
  const char* https = first({"https_proxy", "HTTPS_PROXY"});
  if (all == nullptr && http == nullptr && https == nullptr) return nullptr;
  std::vector<std::string> hosts;
  if (const char* list = first({"no_proxy", "NO_PROXY"})) {
    for (const auto part : std::views::split(std::string_view(list), ',')) {
      const std::string_view host = trim_ascii(std::string_view(part.begin(), part.end()));
      if (host == "*") return nullptr;
      if (!host.empty()) hosts.emplace_back(host);
    }
  }
  std::vector<const char*> ignored;
  for (const auto& host : hosts)
    ignored.push_back(host.c_str());
  ignored.push_back(nullptr);
  GProxyResolver* resolver = g_simple_proxy_resolver_new(
      all != nullptr ? uri(all).c_str() : nullptr, const_cast<gchar**>(ignored.data()));
  auto* simple = G_SIMPLE_PROXY_RESOLVER(resolver);
  if (http != nullptr) g_simple_proxy_resolver_set_uri_proxy(simple, "http", uri(http).c_str());
  if (https != nullptr) g_simple_proxy_resolver_set_uri_proxy(simple, "https", uri(https).c_str());
  return resolver;
}

// Cancels on `context`'s thread, at its next turn: never inside the caller's own step.
void cancel_soon(GMainContext* context, GCancellable* cancellable) {
  post(
      context,
      [](gpointer c) noexcept {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(cancellable), g_object_unref);
}

class Core;

// One GET, from its submission to its result. Lives on the transfer thread once submitted.
struct Transfer {
  Transfer(std::string url, GetOptions options)
      : url(std::move(url)),
        options(std::move(options)),
        body(this->options.max_bytes, this->options.observer) {}

  std::string url;
  GetOptions options;
  Ref<GCancellable> cancellable{g_cancellable_new()};
  std::shared_ptr<Handoff<HttpResult>> handoff;

  Core* core = nullptr;
  Ref<SoupMessage> message;
  Ref<GInputStream> stream;
  Ref<GTlsConnection> tls;  // while it reads a body with an end of its own
  std::vector<char> buffer;
  ResponseBody body;
  SoupEncoding framing = SOUP_ENCODING_NONE;  // how the response's body ends
  std::string peer;        // the address of the last connection attempt, "{ip} port {port}"
  bool connected = false;  // a connection (and its TLS) is up
  int redirects = 0;
  Timer limit_timer, connect_timer, stall_timer;
  bool delivered = false;

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The message may outlive the transfer inside libsoup: it must never call a freed one.
  ~Transfer() {
    if (message) g_signal_handlers_disconnect_by_data(message.get(), this);
    // The connection's next response may be one that its end frames.
    if (tls) g_tls_connection_set_require_close_notify(tls.get(), FALSE);
  }

  void deliver(HttpResult result) noexcept {
    if (delivered) return;
    delivered = true;
    try {
      handoff->deliver(std::move(result));
    } catch (...) {
      // Out of memory: the awaiting task can only be cancelled now.
    }
  }
  // Fails it now; the operation in flight then ends as cancelled and the core forgets it.
  // On the transfer thread.
  void fail(std::string text) noexcept {
    deliver(std::unexpected(std::move(text)));
    cancel_soon(g_main_context_get_thread_default(), cancellable.get());
  }
};

// Runs `body` for `transfer` at a boundary into C: what escapes is logged and fails the transfer
// (its operation in flight then ends as cancelled).
template <class F>
void guarded(const char* where, Transfer& transfer, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_escaped("http", where);
    try {
      transfer.fail(kInternalFailure);
    } catch (...) {
      g_cancellable_cancel(transfer.cancellable.get());
    }
  }
}

bool web_address(const char* url) {
  const char* scheme = g_uri_peek_scheme(url);  // lower case
  return scheme != nullptr &&
         (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
}

std::string failure_text(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return kAbandoned;
  return std::string(trim_ascii(error_text(error)));
}

// The connection closed before the body's end (see Core::require_close_notify).
bool closed_early(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT) ||
         g_error_matches(error, G_TLS_ERROR, G_TLS_ERROR_EOF);
}

// A weak reference to a GObject.
class WeakObject {
 public:
  explicit WeakObject(gpointer object) noexcept { g_weak_ref_init(&ref_, object); }
  WeakObject(const WeakObject&) = delete;
  WeakObject& operator=(const WeakObject&) = delete;
  ~WeakObject() { g_weak_ref_clear(&ref_); }
  // A new reference, or null when the object is gone.
  gpointer get() const noexcept { return g_weak_ref_get(&ref_); }
  bool alive() const noexcept { return GRef<GObject>(static_cast<GObject*>(get())) != nullptr; }

 private:
  mutable GWeakRef ref_;
};

// The session and its transfers, on the client's own thread and main context.
class Core {
 public:
  Core(HttpSettings settings, std::string ca_file, Ref<GProxyResolver> env_proxies)
      : settings_(std::move(settings)),
        ca_file_(std::move(ca_file)),
        env_proxies_(std::move(env_proxies)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_.get(), FALSE)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Any thread.
  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    post(context_.get(), &Core::take_incoming, this, nullptr);
  }
  void cancel(GCancellable* cancellable) { cancel_soon(context_.get(), cancellable); }
  void stop() {
    post(
        context_.get(),
        [](gpointer core) noexcept {
          auto& self = *static_cast<Core*>(core);
          self.stopping_ = true;
          g_main_loop_quit(self.loop_.get());
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // The transfer thread. Idle, it sleeps until a socket, a timer or a post needs it.
  void run() noexcept {
    g_main_context_push_thread_default(context_.get());
    session_.reset(make_session());
    g_main_loop_run(loop_.get());
    take_incoming(this);
    for (auto& transfer : active_)
      transfer->fail(kAbandoned);
    while (!active_.empty())
      g_main_context_iteration(context_.get(), TRUE);
    session_.reset();
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }

 private:
  SoupSession* make_session() {
    const char* agent = settings_.user_agent.empty() ? nullptr : settings_.user_agent.c_str();
    // More connections per host than libsoup's 2: transfers of one client run side by side.
    SoupSession* session = soup_session_new_with_options("user-agent", agent, "max-conns", 64,
                                                         "max-conns-per-host", 16, nullptr);
    // The bytes as the server sends them: no Accept-Encoding, no decoding.
    soup_session_remove_feature_by_type(session, SOUP_TYPE_CONTENT_DECODER);
    // No proxy until a transfer needs one: see choose_proxies.
    soup_session_set_proxy_resolver(session, nullptr);
    if (!ca_file_.empty()) {
      GError* raw = nullptr;
      if (Ref<GTlsDatabase> trust(g_tls_file_database_new(ca_file_.c_str(), &raw)); trust) {
        soup_session_set_tls_database(session, trust.get());
      } else {
        const GErrorPtr error(raw);
        trust_error_ = fmt::format("the certificates in {} cannot be read: {}", ca_file_,
                                   failure_text(error.get()));
      }
    }
    return session;
  }

  // The proxies, chosen when the first transfer needs them, so that a client that makes none
  // never has GIO load its proxy modules: those the environment names, else the desktop's
  // settings through GIO's default resolver (which also reads the environment where the desktop
  // has none).
  void choose_proxies() {
    if (proxies_chosen_ || !settings_.use_proxy) return;
    proxies_chosen_ = true;
    soup_session_set_proxy_resolver(
        session_.get(), env_proxies_ ? env_proxies_.get() : g_proxy_resolver_get_default());
  }

  static gboolean take_incoming(gpointer core) noexcept {
    auto& self = *static_cast<Core*>(core);
    std::vector<std::unique_ptr<Transfer>> added;
    {
      std::lock_guard lock(self.mutex_);
      added.swap(self.incoming_);
    }
    for (auto& transfer : added) {
      transfer->core = &self;
      try {
        if (self.stopping_) {
          transfer->deliver(std::unexpected(kAbandoned));
          continue;
        }
        self.active_.push_back(std::move(transfer));
      } catch (...) {
        report_escaped("http", "take_incoming");
        transfer->deliver(std::unexpected(kInternalFailure));
        continue;
      }
      Transfer& started = *self.active_.back();
      completing("start", started, [&] { self.start(started); });
    }
    return G_SOURCE_REMOVE;
  }

  Timer arm(Milliseconds after, GSourceFunc call, Transfer& transfer) noexcept {
    GSource* timer = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(timer, call, &transfer, nullptr);
    g_source_attach(timer, context_.get());
    return Timer(timer);
  }
  void arm_stall_timer(Transfer& transfer) noexcept {
    const auto stall = transfer.options.stall_limit;
    if (stall.count() <= 0) return;
    transfer.stall_timer = arm(stall, on_stalled, transfer);
  }

  void arm_connect_timer(Transfer& transfer) noexcept {
    if (settings_.connect_timeout.count() > 0)
      transfer.connect_timer = arm(settings_.connect_timeout, on_connect_limit, transfer);
  }

  void start(Transfer& transfer) {
    SoupMessage* message =
        web_address(transfer.url.c_str()) ? soup_message_new("GET", transfer.url.c_str()) : nullptr;
    if (message == nullptr) return finish(transfer, std::unexpected("not an http(s) URL"));
    transfer.message.reset(message);
    if (!trust_error_.empty() && transfer.url.starts_with("https:"))
      return finish(transfer, std::unexpected(trust_error_));
    choose_proxies();
    if (transfer.options.limit.count() > 0)
      transfer.limit_timer = arm(transfer.options.limit, on_limit, transfer);
    arm_connect_timer(transfer);
    g_signal_connect(message, "network-event", G_CALLBACK(on_network_event), &transfer);
    g_signal_connect(message, "wrote-headers", G_CALLBACK(on_connected), &transfer);
    g_signal_connect(message, "restarted", G_CALLBACK(on_restarted), &transfer);
    arm_stall_timer(transfer);
    soup_session_send_async(session_.get(), message, G_PRIORITY_DEFAULT, transfer.cancellable.get(),
                            on_sent, &transfer);
  }

  // Connected (and through TLS), or the request went out on a connection kept from before,
  // which reports no network events.
  static void on_connected(SoupMessage*, gpointer transfer) noexcept {
    auto& t = *static_cast<Transfer*>(transfer);
    t.connected = true;
    t.connect_timer.reset();
  }
  static void on_network_event(SoupMessage* message, GSocketClientEvent event,
                               GIOStream* connection, gpointer transfer) noexcept {
    auto& t = *static_cast<Transfer*>(transfer);
    guarded("on_network_event", t, [&] {
      if (event == G_SOCKET_CLIENT_COMPLETE) on_connected(nullptr, transfer);
      if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(connection))
        t.core->remember_tls(soup_message_get_connection_id(message), G_TLS_CONNECTION(connection));
      if (event != G_SOCKET_CLIENT_CONNECTING || !G_IS_SOCKET_CONNECTION(connection)) return;
      Ref<GSocketAddress> address(
          g_socket_connection_get_remote_address(G_SOCKET_CONNECTION(connection), nullptr));
      if (!address || !G_IS_INET_SOCKET_ADDRESS(address.get())) return;
      auto* inet = G_INET_SOCKET_ADDRESS(address.get());
      const GChars ip(g_inet_address_to_string(g_inet_socket_address_get_address(inet)));
      t.peer = fmt::format("{} port {}", ip.get(), g_inet_socket_address_get_port(inet));
    });
  }
  // A redirect followed (libsoup refuses those to other schemes itself): at most kMaxRedirects,
  // refused before the next request goes out, whose connection has the connect limit again.
  static void on_restarted(SoupMessage*, gpointer transfer) noexcept {
    auto& t = *static_cast<Transfer*>(transfer);
    guarded("on_restarted", t, [&] {
      t.connected = false;  // the next request may need a connection of its own
      if (++t.redirects <= kMaxRedirects) return t.core->arm_connect_timer(t);
      t.deliver(std::unexpected(http_body::too_many_redirects_text()));
      g_cancellable_cancel(t.cancellable.get());  // last: the transfer may end in it
    });
  }
  static gboolean on_limit(gpointer transfer) noexcept {
    auto& t = *static_cast<Transfer*>(transfer);
    guarded("on_limit", t, [&] { t.fail(http_body::timed_out_text(t.options.limit)); });
    return G_SOURCE_REMOVE;
  }
  static gboolean on_connect_limit(gpointer transfer) noexcept {
    auto& t = *static_cast<Transfer*>(transfer);
    guarded("on_connect_limit", t,
            [&] { t.fail(http_body::no_connection_text(t.core->settings_.connect_timeout)); });
    return G_SOURCE_REMOVE;
  }
  static gboolean on_stalled(gpointer transfer) noexcept {
    auto& t = *static_cast<Transfer*>(transfer);
    guarded("on_stalled", t, [&] { t.fail(http_body::stalled_text(t.options.stall_limit)); });
    return G_SOURCE_REMOVE;
  }

  // Completions of libsoup's operations: nothing of the transfer is in flight while one runs,
  // so what escapes finishes the transfer.
  template <class F>
  static void completing(const char* where, Transfer& transfer, F&& body) noexcept {
    try {
      body();
    } catch (...) {
      report_escaped("http", where);
      transfer.core->finish(transfer, std::unexpected(kInternalFailure));
    }
  }

  static void on_sent(GObject* session, GAsyncResult* result, gpointer data) noexcept {
    auto& transfer = *static_cast<Transfer*>(data);
    GError* raw = nullptr;
    GInputStream* stream = soup_session_send_finish(SOUP_SESSION(session), result, &raw);
    const GErrorPtr error(raw);
    transfer.connect_timer.reset();
    if (stream != nullptr) transfer.stream.reset(stream);
    completing("on_sent", transfer, [&] {
      if (stream == nullptr) {
        std::string text = failure_text(error.get());
        // Which address failed: the server's or a proxy's.
        if (!transfer.connected && !transfer.peer.empty() && !transfer.delivered)
          text += fmt::format(" ({})", transfer.peer);
        return transfer.core->finish(transfer, std::unexpected(std::move(text)));
      }
      SoupMessage* message = transfer.message.get();
      SoupMessageHeaders* headers = soup_message_get_response_headers(message);
      const auto status = soup_message_get_status(message);
      transfer.framing = status == SOUP_STATUS_NO_CONTENT || status == SOUP_STATUS_NOT_MODIFIED
                             ? SOUP_ENCODING_NONE
                             : soup_message_headers_get_encoding(headers);
      std::optional<std::uint64_t> length;
      if (transfer.framing == SOUP_ENCODING_CONTENT_LENGTH)
        length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
      if (auto announced = transfer.body.announce(length); !announced)
        return transfer.core->finish(transfer, std::unexpected(std::move(announced.error())));
      if (transfer.framing == SOUP_ENCODING_CONTENT_LENGTH ||
          transfer.framing == SOUP_ENCODING_CHUNKED)
        transfer.core->require_close_notify(transfer);
      transfer.buffer.resize(64 * 1024);
      transfer.core->arm_stall_timer(transfer);
      read_next(transfer);
    });
  }

  static void read_next(Transfer& transfer) noexcept {
    g_input_stream_read_async(transfer.stream.get(), transfer.buffer.data(), transfer.buffer.size(),
                              G_PRIORITY_DEFAULT, transfer.cancellable.get(), on_read, &transfer);
  }

  static void on_read(GObject* stream, GAsyncResult* result, gpointer data) noexcept {
    auto& transfer = *static_cast<Transfer*>(data);
    GError* raw = nullptr;
    const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &raw);
    const GErrorPtr error(raw);
    completing("on_read", transfer, [&] {
      if (read < 0) return failed_read(transfer, error.get());
      if (read == 0) return ended(transfer);
      const auto n = static_cast<std::size_t>(read);
      if (auto taken = transfer.body.append({transfer.buffer.data(), n}); !taken)
        return transfer.core->finish(transfer, std::unexpected(std::move(taken.error())));
      transfer.core->arm_stall_timer(transfer);
      read_next(transfer);
    });
  }

  static void failed_read(Transfer& transfer, const GError* error) {
    Core& core = *transfer.core;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return core.finish(transfer, std::unexpected(kAbandoned));
    const std::string cause = closed_early(error) ? std::string() : failure_text(error);
    core.finish(transfer, std::unexpected(transfer.body.interrupted(cause)));
  }

  // The body's stream ended: complete when it holds what Content-Length announced.
  static void ended(Transfer& transfer) {
    Core& core = *transfer.core;
    auto body = transfer.body.end();
    if (!body) return core.finish(transfer, std::unexpected(std::move(body.error())));
    const long status = soup_message_get_status(transfer.message.get());
    core.finish(transfer, HttpResponse{status, std::move(*body)});
  }

  // The TLS connections by libsoup's connection id, for the responses they will carry.
  void remember_tls(guint64 id, GTlsConnection* tls) {
    std::erase_if(tls_connections_, [](const auto& entry) { return !entry.second->alive(); });
    tls_connections_.insert_or_assign(id, std::make_unique<WeakObject>(tls));
  }
  // The rest of the transfer's body must end with close_notify: a TLS connection that ends
  // without it, as a dead server or a dropped connection leaves it, is then an error where
  // libsoup would take it for the end of the body (between two chunks, or within a
  // Content-Length body whose response asked to close the connection). Only for the body: the
  // same end while libsoup reads the headers of a kept connection's next response is one it
  // retries on a new connection.
  void require_close_notify(Transfer& transfer) {
    const auto found =
        tls_connections_.find(soup_message_get_connection_id(transfer.message.get()));
    if (found == tls_connections_.end()) return;
    const gpointer tls = found->second->get();
    if (tls == nullptr) return;
    transfer.tls.reset(G_TLS_CONNECTION(tls));
    g_tls_connection_set_require_close_notify(transfer.tls.get(), TRUE);
  }

  // The transfer's last step: nothing of it is in flight. Delivers `result` unless it was
  // failed before, then lets it go; an unfinished body closes its connection.
  void finish(Transfer& transfer, HttpResult result) noexcept {
    transfer.deliver(std::move(result));
    // Bodies of one HTTP/2 connection: the requirement stays while another one reads.
    if (transfer.tls && std::ranges::any_of(active_, [&](const auto& t) {
          return t.get() != &transfer && t->tls.get() == transfer.tls.get();
        }))
      transfer.tls.reset();
    std::erase_if(active_, [&](const auto& t) { return t.get() == &transfer; });
  }

  const HttpSettings settings_;
  const std::string ca_file_;
  const Ref<GProxyResolver> env_proxies_;  // null: none named by the environment
  const GMainContextPtr context_;
  const GMainLoopPtr loop_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  // The transfer thread's own.
  Ref<SoupSession> session_;
  std::string trust_error_;
  bool proxies_chosen_ = false;
  std::map<guint64, std::unique_ptr<WeakObject>> tls_connections_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> active_;
};

}  // namespace

class HttpClient::TransferThread {
 public:
  TransferThread(HttpSettings settings, std::string ca_file, Ref<GProxyResolver> proxies)
      : core_(std::make_shared<Core>(std::move(settings), std::move(ca_file), std::move(proxies))),
        thread_([core = core_] { core->run(); }) {}
  ~TransferThread() {
    core_->stop();
    thread_.join();  // the thread holds only the core, never this object
  }
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;

  Core& core() const { return *core_; }

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

std::expected<HttpClient, std::string> HttpClient::make(HttpSettings settings) {
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  Ref<GProxyResolver> proxies(settings.use_proxy ? environment_proxies() : nullptr);
  try {
    return HttpClient(std::make_shared<TransferThread>(std::move(settings), ca_file ? ca_file : "",
                                                       std::move(proxies)));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("no transfer thread: {}", e.what()));
  }
}

Task<std::expected<HttpResponse, std::string>> HttpClient::get(std::string url,
                                                               GetOptions options) const {
  // Everything by value from here: the client may go while the task waits.
  std::shared_ptr<TransferThread> thread = thread_;
  auto handoff = Handoff<HttpResult>::make();
  if (!handoff) co_return std::unexpected(handoff.error());
  auto transfer = std::make_unique<Transfer>(std::move(url), std::move(options));
  transfer->handoff = *handoff;
  Ref<GCancellable> cancellable(G_CANCELLABLE(g_object_ref(transfer->cancellable.get())));
  thread->core().submit(std::move(transfer));
  try {
    co_return co_await (*handoff)->receive();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) co_return std::unexpected(e.code().message());
    thread->core().cancel(cancellable.get());  // the transfer thread drops the transfer
    throw;
  }
}

}  // namespace ostrin
