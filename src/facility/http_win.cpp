#include "facility/http.h"

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "facility/handoff.h"
#include "facility/http_body.h"
#include "facility/logging.h"
#include "facility/win/system.h"

namespace ostrin {
namespace {

using http_body::kAbandoned;
using http_body::kInternalFailure;
using http_body::kMaxRedirects;
using http_body::ResponseBody;
using HttpResult = std::expected<HttpResponse, std::string>;
using Clock = std::chrono::steady_clock;

struct CloseInternet {
  void operator()(HINTERNET handle) const noexcept { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, CloseInternet>;

// WinHTTP's own limits, beyond ours: a connection, a send or a read that makes no progress for
// this long fails.
constexpr std::chrono::milliseconds kSocketTimeout = std::chrono::seconds(60);

// WinHTTP's timeouts for one request. Ours end a transfer first; under Wine, though, closing a
// request leaves its read or its TLS handshake in flight until the receive timeout, and the
// client's thread waits for that: the transfer's own limits, with a margin, bound it too.
void set_timeouts(HINTERNET request, const GetOptions& options) {
  auto receive = kSocketTimeout;
  constexpr auto kMargin = std::chrono::seconds(1);
  if (options.limit.count() > 0) receive = std::min(receive, options.limit + kMargin);
  if (options.stall_limit.count() > 0)
    receive = std::min<std::chrono::milliseconds>(receive, options.stall_limit + kMargin);
  const auto socket = static_cast<int>(kSocketTimeout.count());
  DWORD receive_ms = static_cast<DWORD>(receive.count());
  ::WinHttpSetTimeouts(request, 0, socket, socket, static_cast<int>(receive_ms));
  // Wine applies the receive timeout to the body only: the headers have their own.
  ::WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_ms,
                     sizeof receive_ms);
}

constexpr DWORD kNotifications =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
    WINHTTP_CALLBACK_FLAG_REDIRECT | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
    WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;

void log_escaped(std::string_view where) noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    log::error("ostrin", "http.callback_failed where={} error={}", where, error.what());
  } catch (...) {
    log::error("ostrin", "http.callback_failed where={} error=unknown", where);
  }
}

struct Transfer;

// What one of WinHTTP's callbacks tells a transfer.
struct Event {
  Transfer* transfer = nullptr;
  HINTERNET handle = nullptr;
  DWORD status = 0;
  DWORD value = 0;  // bytes available or read, the failed call, the TLS failure's flags
  DWORD error = 0;  // of a failed call
  std::wstring address;
};

struct Batch {
  std::vector<std::unique_ptr<Transfer>> submitted;
  std::vector<std::uint64_t> cancelled;
  std::deque<Event> events;
  bool stop = false;
};

// Where WinHTTP's threads and the awaiting tasks leave work for the transfer thread. Shared with
// the transfers, so that a callback can still reach it after its transfer is gone.
class Inbox {
 public:
  void submit(std::unique_ptr<Transfer> transfer) {
    std::lock_guard lock(mutex_);
    batch_.submitted.push_back(std::move(transfer));
    ready_.notify_one();
  }
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    batch_.cancelled.push_back(id);
    ready_.notify_one();
  }
  void push(Event event) {
    std::lock_guard lock(mutex_);
    batch_.events.push_back(std::move(event));
    ready_.notify_one();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    batch_.stop = true;
    ready_.notify_one();
  }
  // What came in, once something did or `deadline` passed.
  Batch take(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto waiting = [&] {
      return batch_.submitted.empty() && batch_.cancelled.empty() && batch_.events.empty() &&
             !batch_.stop;
    };
    if (deadline)
      ready_.wait_until(lock, *deadline, [&] { return !waiting(); });
    else
      ready_.wait(lock, [&] { return !waiting(); });
    return std::exchange(batch_, Batch{});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  Batch batch_;
};

// One GET, from its submission until WinHTTP has closed its request. Owned by the transfer
// thread; WinHTTP's callbacks only read `inbox`.
struct Transfer {
  Transfer(std::uint64_t id, std::string url, GetOptions options,
           std::shared_ptr<Handoff<HttpResult>> handoff, std::shared_ptr<Inbox> inbox)
      : id(id),
        url(std::move(url)),
        options(std::move(options)),
        body(this->options.max_bytes, this->options.observer),
        handoff(std::move(handoff)),
        inbox(std::move(inbox)) {}

  const std::uint64_t id;
  const std::string url;
  const GetOptions options;
  ResponseBody body;
  const std::shared_ptr<Handoff<HttpResult>> handoff;
  const std::shared_ptr<Inbox> inbox;

  Internet connection, request;
  HINTERNET request_handle = nullptr;  // until WinHTTP says it closed
  std::vector<char> buffer;
  std::optional<Clock::time_point> limit_at, connect_at, stall_at;
  std::string address;  // of the last connection attempt
  bool sent = false;    // the request went out on a connection, through its TLS
  long status = 0;      // once the headers are in
  int redirects = 0;
  bool delivered = false;

  void deliver(HttpResult result) noexcept {
    if (delivered) return;
    delivered = true;
    try {
      handoff->deliver(std::move(result));
    } catch (...) {
      // Out of memory: the awaiting task can only be cancelled now.
    }
  }
};

// Runs on WinHTTP's threads, possibly inside one of our calls: it copies what it is told and
// leaves it for the transfer thread. The transfer is alive until its request's
// HANDLE_CLOSING, the last call for it, has been taken from the inbox.
void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD length) noexcept {
  if (context == 0) return;
  auto* transfer = reinterpret_cast<Transfer*>(context);
  try {
    Event event{.transfer = transfer,
                .handle = handle,
                .status = status,
                .value = 0,
                .error = 0,
                .address = {}};
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        event.value = *static_cast<const DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        event.value = length;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const auto& result = *static_cast<const WINHTTP_ASYNC_RESULT*>(info);
        event.value = static_cast<DWORD>(result.dwResult);
        event.error = result.dwError;
        break;
      }
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        event.value = *static_cast<const DWORD*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
        if (info != nullptr) event.address = static_cast<const wchar_t*>(info);
        break;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      case WINHTTP_CALLBACK_STATUS_REDIRECT:
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        break;
      default:
        return;
    }
    const std::shared_ptr<Inbox> inbox = transfer->inbox;
    inbox->push(std::move(event));
  } catch (...) {
    log_escaped("on_status");
  }
}

// The text of a TLS failure's flags, which Windows reports before the request fails.
std::string secure_failure_text(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    return "the server's certificate is not trusted";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return "the server's certificate names another host";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    return "the server's certificate has expired or is not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
    return "the server's certificate was revoked";
  return "the server's certificate was refused";
}

std::optional<std::wstring> query_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  value.resize(size / sizeof(wchar_t));
  return value;
}

// The length the response's framing announces: Content-Length, unless the body comes in
// chunks or the status has none.
std::optional<std::uint64_t> announced_length(HINTERNET request, long status) {
  if (status == 204 || status == 304 || status < 200) return std::nullopt;
  if (const auto coding = query_header(request, WINHTTP_QUERY_TRANSFER_ENCODING);
      coding && win::narrow(*coding).find("chunked") != std::string::npos)
    return std::nullopt;
  const auto length = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length) return std::nullopt;
  const std::string text = win::narrow(*length);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The session and its transfers, on the client's own thread.
class Core {
 public:
  Core(HttpSettings settings, Internet session)
      : settings_(std::move(settings)),
        session_(std::move(session)),
        inbox_(std::make_shared<Inbox>()) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

  // The transfer thread: until stopped and every request WinHTTP had is closed.
  void run() noexcept {
    bool stopping = false;
    while (!stopping || !active_.empty()) {
      Batch batch = inbox_->take(next_deadline());
      for (auto& transfer : batch.submitted)
        take(std::move(transfer), stopping);
      for (const std::uint64_t id : batch.cancelled)
        if (Transfer* transfer = find(id)) fail(*transfer, kAbandoned);
      for (auto& event : batch.events)
        guarded("on_status", *event.transfer, [&] { handle(event); });
      expire_timers();
      if (batch.stop && !stopping) {
        stopping = true;
        std::vector<Transfer*> abandoned;
        for (auto& transfer : active_)
          abandoned.push_back(transfer.get());
        for (Transfer* transfer : abandoned)
          fail(*transfer, kAbandoned);
      }
    }
    session_.reset();
  }

 private:
  void take(std::unique_ptr<Transfer> transfer, bool stopping) noexcept {
    if (stopping) return transfer->deliver(std::unexpected(kAbandoned));
    try {
      active_.push_back(std::move(transfer));
    } catch (...) {
      log_escaped("take");
      return transfer->deliver(std::unexpected(kInternalFailure));
    }
    Transfer& started = *active_.back();
    guarded("start", started, [&] { start(started); });
  }

  Transfer* find(std::uint64_t id) {
    const auto found = std::ranges::find_if(active_, [&](const auto& t) { return t->id == id; });
    return found == active_.end() ? nullptr : found->get();
  }

  template <class F>
  void guarded(const char* where, Transfer& transfer, F&& body) noexcept {
    try {
      body();
    } catch (...) {
      log_escaped(where);
      fail(transfer, kInternalFailure);
    }
  }

  void start(Transfer& transfer) {
    const std::wstring url = win::widen(transfer.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
      return fail(transfer, "not an http(s) URL");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    const std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                                std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    transfer.connection.reset(::WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!transfer.connection) return fail(transfer, win::last_error_text());
    transfer.request.reset(
        ::WinHttpOpenRequest(transfer.connection.get(), L"GET", target.c_str(), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                             parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!transfer.request) return fail(transfer, win::last_error_text());
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&transfer);
    if (!::WinHttpSetOption(transfer.request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                            sizeof context))
      return fail(transfer, win::last_error_text());
    // From here WinHTTP calls back for the request until it closes.
    transfer.request_handle = transfer.request.get();
    // Ours counts the redirects and says so; WinHTTP's stops one later.
    DWORD redirects = kMaxRedirects + 1;
    ::WinHttpSetOption(transfer.request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS,
                       &redirects, sizeof redirects);
    set_timeouts(transfer.request.get(), transfer.options);
    const auto now = Clock::now();
    if (transfer.options.limit.count() > 0) transfer.limit_at = now + transfer.options.limit;
    arm_connect_timer(transfer, now);
    arm_stall_timer(transfer, now);
    if (!::WinHttpSendRequest(transfer.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, context))
      fail(transfer, win::last_error_text());
  }

  void arm_connect_timer(Transfer& transfer, Clock::time_point now) const {
    transfer.connect_at.reset();
    if (settings_.connect_timeout.count() > 0)
      transfer.connect_at = now + settings_.connect_timeout;
  }
  static void arm_stall_timer(Transfer& transfer, Clock::time_point now) {
    if (transfer.options.stall_limit.count() > 0)
      transfer.stall_at = now + transfer.options.stall_limit;
  }

  void handle(const Event& event) {
    Transfer& transfer = *event.transfer;
    if (event.status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      if (event.handle == transfer.request_handle)
        std::erase_if(active_, [&](const auto& t) { return t.get() == &transfer; });
      return;
    }
    if (transfer.delivered) return;  // its request is closing
    switch (event.status) {
      case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
        transfer.address = win::narrow(event.address);
        return;
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        transfer.sent = true;
        transfer.connect_at.reset();
        return;
      case WINHTTP_CALLBACK_STATUS_REDIRECT:
        // The next request may need a connection of its own, within the same limit.
        transfer.sent = false;
        if (++transfer.redirects > kMaxRedirects)
          return fail(transfer, http_body::too_many_redirects_text());
        return arm_connect_timer(transfer, Clock::now());
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        secure_failures_[transfer.id] = event.value;
        return;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (!::WinHttpReceiveResponse(transfer.request.get(), nullptr))
          fail(transfer, win::last_error_text());
        return;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        return headers_in(transfer);
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        return available(transfer, event.value);
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        return read(transfer, event.value);
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        return failed(transfer, event.error);
      default:
        return;
    }
  }

  void headers_in(Transfer& transfer) {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(
            transfer.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return fail(transfer, win::last_error_text());
    transfer.status = static_cast<long>(status);
    const auto length = announced_length(transfer.request.get(), transfer.status);
    if (auto announced = transfer.body.announce(length); !announced)
      return fail(transfer, std::move(announced.error()));
    transfer.buffer.resize(64 * 1024);
    arm_stall_timer(transfer, Clock::now());
    query_data(transfer);
  }

  void query_data(Transfer& transfer) {
    if (!::WinHttpQueryDataAvailable(transfer.request.get(), nullptr))
      fail(transfer, transfer.body.interrupted(win::last_error_text()));
  }

  void available(Transfer& transfer, DWORD bytes) {
    if (bytes == 0) return ended(transfer);
    const DWORD wanted = std::min(bytes, static_cast<DWORD>(transfer.buffer.size()));
    if (!::WinHttpReadData(transfer.request.get(), transfer.buffer.data(), wanted, nullptr))
      fail(transfer, transfer.body.interrupted(win::last_error_text()));
  }

  void read(Transfer& transfer, DWORD bytes) {
    if (bytes == 0) return ended(transfer);
    if (auto taken = transfer.body.append({transfer.buffer.data(), bytes}); !taken)
      return fail(transfer, std::move(taken.error()));
    arm_stall_timer(transfer, Clock::now());
    query_data(transfer);
  }

  // WinHTTP says the body ended. Under Wine it says so also for a body cut short by the
  // connection's end, so the body counts itself against its Content-Length; a chunked body cut
  // short still passes there, where Windows reports the broken connection.
  void ended(Transfer& transfer) {
    auto body = transfer.body.end();
    if (!body) return fail(transfer, std::move(body.error()));
    finish(transfer, HttpResponse{transfer.status, std::move(*body)});
  }

  void failed(Transfer& transfer, DWORD error) {
    if (error == ERROR_WINHTTP_OPERATION_CANCELLED) return fail(transfer, kAbandoned);
    if (transfer.status != 0)
      return fail(transfer, transfer.body.interrupted(win::error_text(error)));
    std::string text = win::error_text(error);
    // Windows tells why a certificate was refused before the request fails; Wine fails with
    // ERROR_WINHTTP_SECURE_CHANNEL_ERROR alone.
    if (const auto found = secure_failures_.find(transfer.id); found != secure_failures_.end())
      text = fmt::format("{} ({})", secure_failure_text(found->second), text);
    // Which address failed: the server's or a proxy's.
    else if (!transfer.sent && !transfer.address.empty())
      text += fmt::format(" ({})", transfer.address);
    fail(transfer, std::move(text));
  }

  void fail(Transfer& transfer, std::string text) noexcept {
    finish(transfer, std::unexpected(std::move(text)));
  }

  // Delivers `result` unless the transfer was failed before, and closes its request: once
  // WinHTTP says it closed, the transfer goes.
  void finish(Transfer& transfer, HttpResult result) noexcept {
    transfer.deliver(std::move(result));
    transfer.limit_at.reset();
    transfer.connect_at.reset();
    transfer.stall_at.reset();
    secure_failures_.erase(transfer.id);
    transfer.request.reset();
    transfer.connection.reset();
    if (transfer.request_handle == nullptr)  // WinHTTP never had it
      std::erase_if(active_, [&](const auto& t) { return t.get() == &transfer; });
  }

  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& transfer : active_)
      for (const auto& at : {transfer->limit_at, transfer->connect_at, transfer->stall_at})
        if (at && (!next || *at < *next)) next = at;
    return next;
  }

  void expire_timers() noexcept {
    const auto now = Clock::now();
    std::vector<std::pair<Transfer*, std::string>> expired;
    for (const auto& transfer : active_) {
      Transfer& t = *transfer;
      if (t.limit_at && *t.limit_at <= now)
        expired.emplace_back(&t, http_body::timed_out_text(t.options.limit));
      else if (t.connect_at && *t.connect_at <= now)
        expired.emplace_back(&t, http_body::no_connection_text(settings_.connect_timeout));
      else if (t.stall_at && *t.stall_at <= now)
        expired.emplace_back(&t, http_body::stalled_text(t.options.stall_limit));
    }
    for (auto& [transfer, text] : expired)
      fail(*transfer, std::move(text));
  }

  const HttpSettings settings_;
  Internet session_;
  const std::shared_ptr<Inbox> inbox_;
  std::vector<std::unique_ptr<Transfer>> active_;
  std::map<std::uint64_t, DWORD> secure_failures_;
};

// The session: the system's proxy settings or none, WinHTTP's own timeouts, our callback.
std::expected<Internet, std::string> open_session(const HttpSettings& settings) {
  const std::wstring agent = win::widen(settings.user_agent);
  const wchar_t* name = agent.empty() ? nullptr : agent.c_str();
  const auto open = [&](DWORD access) {
    return Internet(::WinHttpOpen(name, access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                  WINHTTP_FLAG_ASYNC));
  };
  Internet session;
  if (!settings.use_proxy) {
    session = open(WINHTTP_ACCESS_TYPE_NO_PROXY);
  } else {
    // The system's settings, automatic configuration included (Windows 8.1 on); before that,
    // the default proxy set with netsh. Wine 8 accepts the automatic kind but goes direct with
    // it (measured: its default kind would take http_proxy from the environment).
    session = open(WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY);
    if (!session && ::GetLastError() == ERROR_INVALID_PARAMETER)
      session = open(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY);
  }
  if (!session) return std::unexpected(win::last_error_text());
  if (::WinHttpSetStatusCallback(session.get(), on_status, kNotifications, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    return std::unexpected(win::last_error_text());
  return session;
}

}  // namespace

class HttpClient::TransferThread {
 public:
  TransferThread(HttpSettings settings, Internet session)
      : core_(std::make_shared<Core>(std::move(settings), std::move(session))),
        thread_([core = core_] { core->run(); }) {}
  ~TransferThread() {
    core_->inbox()->stop();
    thread_.join();  // the thread holds only the core, never this object
  }
  TransferThread(const TransferThread&) = delete;
  TransferThread& operator=(const TransferThread&) = delete;

  const std::shared_ptr<Inbox>& inbox() const { return core_->inbox(); }
  std::uint64_t next_id() { return ++last_id_; }

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
  std::atomic<std::uint64_t> last_id_{0};
};

std::expected<HttpClient, std::string> HttpClient::make(HttpSettings settings) {
  auto session = open_session(settings);
  if (!session) return std::unexpected(session.error());
  try {
    return HttpClient(std::make_shared<TransferThread>(std::move(settings), std::move(*session)));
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
  const std::uint64_t id = thread->next_id();
  const std::shared_ptr<Inbox> inbox = thread->inbox();
  inbox->submit(
      std::make_unique<Transfer>(id, std::move(url), std::move(options), *handoff, inbox));
  try {
    co_return co_await (*handoff)->receive();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) co_return std::unexpected(e.code().message());
    inbox->cancel(id);  // the transfer thread drops the transfer
    throw;
  }
}

}  // namespace ostrin
