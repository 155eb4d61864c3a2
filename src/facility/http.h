// HTTP(S) GET on the system's stack: libsoup on Linux, WinHTTP on Windows. Transfers run on the
// client's own thread and hand their result to the awaiting task through a handoff, so no
// worker of the runtime ever waits on the network and a client, a runtime and a transfer in
// flight may end in any order.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "facility/task.h"

namespace ostrin {

struct HttpSettings {
  std::string user_agent;                        // empty: no User-Agent header
  std::chrono::milliseconds connect_timeout{0};  // zero: none of ours
  // true: the proxies the environment names, else the desktop's settings; false: never a proxy
  bool use_proxy = true;
};

struct HttpResponse {
  long status = 0;   // of the final response, after redirects
  std::string body;  // the bytes as received
};

/// Told of each piece of the body as it arrives: its length, and the body's length when the
/// server announced one. Runs on the client's transfer thread, possibly after the awaiting
/// task was cancelled: it must be quick, must not throw, and must own what it touches.
using ChunkObserver =
    std::function<void(std::size_t length, std::optional<std::uint64_t> announced)>;

/// The limits and the observer of one GET.
struct GetOptions {
  std::size_t max_bytes = 0;            // the body's limit
  std::chrono::milliseconds limit{0};   // the whole request (zero: none)
  std::chrono::seconds stall_limit{0};  // no byte for this long fails it (zero: none)
  ChunkObserver observer;               // may be empty
};

/// "HTTP status {status}": the description of a response the caller counts as failed.
std::string http_status_text(long status);

/// A shared handle on one transfer thread; copies share it, the last one stops the thread.
/// Linux: TLS trust from the bundle named by SSL_CERT_FILE, else the system's; proxies:
/// http_proxy, https_proxy, all_proxy and no_proxy, all read when the client is made; when they
/// name none, the desktop's proxy settings (GIO's default resolver), looked up from the first
/// transfer on. Windows: the system's trust and proxy settings.
class HttpClient {
 public:
  /// Starts the transfer thread. Error: why the client cannot exist.
  static std::expected<HttpClient, std::string> make(HttpSettings settings);

  /// GET `url`, following redirects, within `limit` for the whole request (zero: none), with
  /// a body of at most `max_bytes`. Error: the description of the failure without the URL,
  /// or "the response is larger than {max_bytes} bytes". A body is complete only when it ends
  /// as its framing says (the last chunk, or Content-Length bytes); one that ends before is
  /// "the transfer was interrupted after {n} [of {length}] bytes". A status is never an error
  /// here. Cancellation abandons the transfer and throws operation_aborted. Any thread; the
  /// task holds the transfer thread, so the client may go before it ends.
  Task<std::expected<HttpResponse, std::string>> get(
      std::string url, std::size_t max_bytes,
      std::chrono::milliseconds limit = std::chrono::milliseconds{0}) const;
  /// The same with every option; a stalled transfer fails with "no data for {stall_limit} s".
  Task<std::expected<HttpResponse, std::string>> get(std::string url, GetOptions options) const;

 private:
  class TransferThread;
  explicit HttpClient(std::shared_ptr<TransferThread> thread) : thread_(std::move(thread)) {}
  std::shared_ptr<TransferThread> thread_;
};

/// The client for the distribution server: user agent "{product}/{version}", connect timeout
/// 10 s for every connection of a transfer (redirects too), proxies as HttpClient says.
std::expected<HttpClient, std::string> make_dist_client(std::string_view version);
/// The client for the local service: no proxy of any kind, whatever the environment says.
std::expected<HttpClient, std::string> make_local_client();

}  // namespace ostrin
