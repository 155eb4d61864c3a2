#include "facility/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "build_config.h"
#include "facility/handoff.h"
#include "facility/text.h"

namespace ostrin {
namespace {

using HttpResult = std::expected<HttpResponse, std::string>;

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using CurlEasy = std::unique_ptr<CURL, EasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;

// The one place a libcurl failure becomes text: the transfer's own detail when it left one.
std::string curl_error_text(CURLcode code, const char* detail) {
  return std::string(
      trim_ascii(detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code)));
}

std::expected<void, std::string> init_curl() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    return std::unexpected(fmt::format("libcurl did not start: {}", curl_easy_strerror(code)));
  return {};
}

struct Transfer {
  CurlEasy easy;
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
  ChunkObserver observer;
  std::array<char, CURL_ERROR_SIZE> detail{};
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Handoff<HttpResult>> handoff;

  void done(HttpResult result) noexcept {
    try {
      handoff->deliver(std::move(result));
    } catch (...) {
      // Out of memory: the awaiting task can only be cancelled now.
    }
  }
};

size_t on_data(char* data, size_t size, size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > transfer.max_bytes - transfer.body.size()) {
    transfer.too_large = true;
    return 0;  // libcurl fails the transfer with CURLE_WRITE_ERROR
  }
  try {
    std::optional<std::uint64_t> announced;
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length >= 0)
      announced = static_cast<std::uint64_t>(length);
    if (announced && *announced > transfer.max_bytes) {
      transfer.too_large = true;  // refused before the body comes in
      return 0;
    }
    // One allocation for an announced body, not a doubling up to twice the limit.
    if (transfer.body.empty() && announced)
      transfer.body.reserve(static_cast<std::size_t>(*announced));
    transfer.body.append(data, n);
    if (transfer.observer) transfer.observer(n, announced);
    return n;
  } catch (...) {
    return 0;
  }
}

// The longest wait of the transfer thread: libcurl cuts it short for its own timers, and
// submit, cancel and stop wake it.
constexpr int kIdleWaitMs = 24 * 60 * 60 * 1000;

// The multi handle and its queue, shared by the engine and its transfer thread.
class Core {
 public:
  explicit Core(CurlMulti multi) : multi_(std::move(multi)) {}

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    wake();
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
  }
  void wake() noexcept { curl_multi_wakeup(multi_.get()); }

  void run() noexcept {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> added;
      bool stop;
      {
        std::lock_guard lock(mutex_);
        added.swap(incoming_);
        stop = stopping_;
      }
      for (auto& transfer : added) {
        if (CURLMcode rc = curl_multi_add_handle(multi_.get(), transfer->easy.get());
            rc != CURLM_OK)
          transfer->done(std::unexpected(curl_multi_strerror(rc)));
        else
          active_.push_back(std::move(transfer));
      }
      std::erase_if(active_, [&](auto& transfer) {
        if (!stop && !transfer->cancelled->load()) return false;
        curl_multi_remove_handle(multi_.get(), transfer->easy.get());
        transfer->done(std::unexpected("the transfer was abandoned"));
        return true;
      });
      if (stop) return;

      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        auto it = std::find_if(active_.begin(), active_.end(),
                               [&](auto& transfer) { return transfer->easy.get() == easy; });
        if (it == active_.end()) continue;
        curl_multi_remove_handle(multi_.get(), easy);
        finish(**it, code);
        active_.erase(it);
      }
      // Until a socket or one of libcurl's own timers needs the thread, or wake() is called:
      // an idle client never wakes by itself.
      curl_multi_poll(multi_.get(), nullptr, 0, kIdleWaitMs, nullptr);
    }
  }

 private:
  static void finish(Transfer& transfer, CURLcode code) {
    if (transfer.too_large) {
      transfer.done(
          std::unexpected(fmt::format("the response is larger than {} bytes", transfer.max_bytes)));
      return;
    }
    if (code != CURLE_OK) {
      transfer.done(std::unexpected(curl_error_text(code, transfer.detail.data())));
      return;
    }
    long status = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.done(HttpResponse{status, std::move(transfer.body)});
  }

  CurlMulti multi_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> active_;  // the transfer thread's own
};

}  // namespace

class HttpClient::Engine {
 public:
  Engine(HttpSettings settings, std::string ca_file, std::shared_ptr<Core> core)
      : settings_(std::move(settings)), ca_file_(std::move(ca_file)), core_(std::move(core)) {
    thread_ = std::thread([core = core_] { core->run(); });
  }
  ~Engine() {
    core_->stop();
    thread_.join();  // the transfer thread holds only the core, never the engine
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::shared_ptr<Core>& core() const { return core_; }

  // A configured easy handle for one GET, or libcurl's complaint.
  std::expected<CurlEasy, std::string> prepare(Transfer& transfer, const std::string& url,
                                               const GetOptions& options) const {
    CurlEasy easy(curl_easy_init());
    if (!easy) return std::unexpected("libcurl could not make a transfer");
    CURL* e = easy.get();
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_ERRORBUFFER, transfer.detail.data());
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_WRITEFUNCTION, &on_data);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (options.limit.count() > 0)
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
    if (options.stall_limit.count() > 0) {
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_limit.count()));
    }
    if (settings_.connect_timeout.count() > 0)
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    if (!settings_.user_agent.empty()) set(CURLOPT_USERAGENT, settings_.user_agent.c_str());
    if (!ca_file_.empty()) {
      set(CURLOPT_CAINFO, ca_file_.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (!settings_.use_proxy) {
      set(CURLOPT_PROXY, "");
      set(CURLOPT_NOPROXY, "*");
    }
    if (rc != CURLE_OK) return std::unexpected(curl_error_text(rc, nullptr));
    return easy;
  }

 private:
  HttpSettings settings_;
  std::string ca_file_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

std::string http_status_text(long status) {
  return fmt::format("HTTP status {}", status);
}

std::expected<HttpClient, std::string> HttpClient::make(HttpSettings settings) {
  if (auto started = init_curl(); !started) return std::unexpected(started.error());
  CurlMulti multi(curl_multi_init());
  if (!multi) return std::unexpected("libcurl could not make a transfer set");
  const char* ca_file = std::getenv("SSL_CERT_FILE");
  try {
    auto core = std::make_shared<Core>(std::move(multi));
    return HttpClient(
        std::make_shared<Engine>(std::move(settings), ca_file ? ca_file : "", std::move(core)));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("no transfer thread: {}", e.what()));
  }
}

Task<std::expected<HttpResponse, std::string>> HttpClient::get(
    std::string url, std::size_t max_bytes, std::chrono::milliseconds limit) const {
  return get(std::move(url),
             GetOptions{.max_bytes = max_bytes, .limit = limit, .stall_limit = {}, .observer = {}});
}

Task<std::expected<HttpResponse, std::string>> HttpClient::get(std::string url,
                                                               GetOptions options) const {
  // Everything by value from here: the client may go while the task waits.
  std::shared_ptr<Engine> engine = engine_;
  auto transfer = std::make_unique<Transfer>();
  auto handoff = Handoff<HttpResult>::make();
  if (!handoff) co_return std::unexpected(handoff.error());
  transfer->handoff = *handoff;
  transfer->max_bytes = options.max_bytes;
  transfer->observer = std::move(options.observer);
  const auto cancelled = transfer->cancelled;
  auto easy = engine->prepare(*transfer, url, options);
  if (!easy) co_return std::unexpected(easy.error());
  transfer->easy = std::move(*easy);
  engine->core()->submit(std::move(transfer));
  try {
    co_return co_await (*handoff)->receive();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) co_return std::unexpected(e.code().message());
    cancelled->store(true);  // the transfer thread drops the transfer at its next turn
    engine->core()->wake();
    throw;
  }
}

std::expected<HttpClient, std::string> make_dist_client(std::string_view version) {
  return HttpClient::make({.user_agent = fmt::format("{}/{}", build::kProductName, version),
                           .connect_timeout = std::chrono::seconds(10),
                           .use_proxy = true});
}

std::expected<HttpClient, std::string> make_local_client() {
  return HttpClient::make({.user_agent = {}, .connect_timeout = {}, .use_proxy = false});
}

}  // namespace ostrin
