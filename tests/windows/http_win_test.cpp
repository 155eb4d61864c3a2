// The WinHTTP client against real loopback HTTPS: the distribution servers that
// dist_servers.sh runs natively beside Wine (the test's fixture), reached as localhost. The
// fixture adds the certificate of the "trusted" one to the current user's ROOT store of the
// build's own Wine prefix for the run; the "untrusted" one's is not.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "facility/handoff.h"
#include "facility/http.h"
#include "facility/runtime.h"
#include "facility/timeout.h"
#include "facility/win/system.h"
#include "windows/dist_fixture.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using test::Server;
using test::write_text;

constexpr std::size_t kMaxBytes = 1 << 20;

// Wine, where its WinHTTP differs from Windows'.
bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A loopback port that takes connections into its backlog and never answers: a TLS handshake
// there never ends.
class SilentPort {
 public:
  SilentPort() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (socket_ == INVALID_SOCKET ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 8) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no silent port: " + win::error_text(::WSAGetLastError()));
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    ::closesocket(socket_);
    ::WSACleanup();
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

GetOptions limits(std::chrono::milliseconds limit = 0ms, std::chrono::seconds stall_limit = 0s,
                  std::size_t max_bytes = kMaxBytes, ChunkObserver observer = {}) {
  return {.max_bytes = max_bytes,
          .limit = limit,
          .stall_limit = stall_limit,
          .observer = std::move(observer)};
}

HttpClient make(std::expected<HttpClient, std::string> client) {
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

class WinHttp : public testing::Test {
 protected:
  WinHttp() {
    server_.reset();
    write_text(server_.root() / "bin", bytes_);
    write_text(server_.root() / "stall", std::string(4096, 's'));
    server_.set_rule("/moved", {{"redirect", "/bin"}});
    server_.set_rule("/gone", {{"status", 404}});
    server_.set_rule("/stall", {{"stall", true}});
  }

  std::expected<HttpResponse, std::string> get(const HttpClient& client, const std::string& url,
                                               GetOptions options = limits()) {
    return runtime_.block_on(client.get(url, std::move(options)));
  }
  std::string agent_line(const std::string& path) const {
    return fmt::format("GET {} ua=OSTRIN/{}", path, build::kVersion);
  }

  const std::string bytes_ = std::string("\0binary\xff\r\n", 11) + std::string(70000, 'x');
  Server server_{"trusted"};
  Runtime runtime_;
  HttpClient dist_ = make(make_dist_client(build::kVersion));
  HttpClient local_ = make(make_local_client());
};

TEST_F(WinHttp, GivesTheFinalStatusAndTheBytes) {
  struct Case {
    const char* path;
    long status;
    std::string body;
  } cases[] = {
      {"bin", 200, bytes_},
      {"moved", 200, bytes_},         // the redirect followed
      {"gone", 404, "status 404\n"},  // a status is no error here
  };
  for (auto& c : cases) {
    auto response = get(dist_, server_.url(c.path));
    ASSERT_TRUE(response) << c.path << ": " << response.error();
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
  }
  EXPECT_TRUE(server_.wait_for_log(agent_line("/bin"), 0ms));
  EXPECT_TRUE(server_.wait_for_log(agent_line("/moved"), 0ms));
}

TEST_F(WinHttp, SendsTheUserAgentOfItsClientOnly) {
  auto dist = get(dist_, server_.url("bin"));
  ASSERT_TRUE(dist) << dist.error();
  auto local = get(local_, server_.url("gone"));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(server_.log(), (std::vector<std::string>{agent_line("/bin"), "GET /gone ua="}));
}

TEST_F(WinHttp, BodyLargerThanTheCallersLimitIsAnError) {
  server_.set_rule("/chunked", {{"chunked", true}});
  write_text(server_.root() / "chunked", bytes_);
  for (const char* path : {"bin", "chunked"}) {
    SCOPED_TRACE(path);
    auto exact = get(dist_, server_.url(path), limits(0ms, 0s, bytes_.size()));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->body, bytes_);
    auto over = get(dist_, server_.url(path), limits(0ms, 0s, bytes_.size() - 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), fmt::format("the response is larger than {} bytes", bytes_.size() - 1));
  }
}

// A body is complete only when it ends as its framing says. WinHTTP under Wine reports a body
// cut short as a success; the client counts a Content-Length body itself. Windows only: a
// chunked body cut short, which passes under Wine, and a TLS session ended properly, whose
// close_notify Wine neither answers nor takes for the end (the server waits for the answer, the
// read for the receive timeout).
TEST_F(WinHttp, BodyCutShortIsAnInterruptedTransfer) {
  const std::size_t whole = bytes_.size();
  const std::size_t half = whole / 2;
  const std::string short_text =
      fmt::format("the transfer was interrupted after {} of {} bytes", half, whole);
  const std::string none_text =
      fmt::format("the transfer was interrupted after 0 of {} bytes", whole);
  struct Case {
    const char* shape;
    bool close_notify;
    std::string expected;  // how the text begins
    bool windows_only;
  } cases[] = {
      {"short", false, short_text, false},
      {"short", true, short_text, true},
      {"no_body", false, none_text, false},
      {"no_body", true, none_text, true},
      {"chunk_boundary", false, "the transfer was interrupted after", true},
      {"no_last_chunk", false, "the transfer was interrupted after", true},
      {"inside_chunk", false, "the transfer was interrupted after", true},
  };
  for (const auto& c : cases) {
    if (c.windows_only && under_wine()) continue;
    SCOPED_TRACE(fmt::format("{}, close_notify {}", c.shape, c.close_notify));
    server_.set_rule("/bin", {{"cut", c.shape}, {"close_notify", c.close_notify}});
    for (const HttpClient* client : {&dist_, &local_}) {
      auto response = get(*client, server_.url("bin"));
      ASSERT_FALSE(response) << response->body.size() << " bytes taken for the whole";
      EXPECT_TRUE(response.error().starts_with(c.expected)) << response.error();
    }
  }
}

TEST_F(WinHttp, WholeBodyInEveryFramingIsComplete) {
  struct Case {
    const char* what;
    nlohmann::json rule;
    std::optional<std::uint64_t> announced;
  } cases[] = {
      {"Content-Length", nlohmann::json::object(), bytes_.size()},
      {"in chunks", {{"chunked", true}}, std::nullopt},
      {"until the end", {{"no_length", true}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_rule("/bin", c.rule);
    // The observer runs on the client's thread; the transfer is over when it is read here.
    auto seen =
        std::make_shared<std::pair<std::size_t, std::vector<std::optional<std::uint64_t>>>>();
    auto response =
        get(dist_, server_.url("bin"),
            limits(0ms, 0s, kMaxBytes, [seen](std::size_t n, std::optional<std::uint64_t> length) {
              seen->first += n;
              seen->second.push_back(length);
            }));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, bytes_);
    EXPECT_EQ(seen->first, bytes_.size());
    ASSERT_FALSE(seen->second.empty());
    EXPECT_TRUE(
        std::ranges::all_of(seen->second, [&](auto length) { return length == c.announced; }));
  }
}

TEST_F(WinHttp, DescribesFailuresWithoutTheUrl) {
  server_.set_rule("/loop", {{"redirect", "/loop"}});
  const std::string refused = "https://localhost:1/bin";  // nobody listens on port 1
  struct Case {
    const char* what;
    std::string url;
    std::string expected;  // in the text
  } cases[] = {
      {"not http", "ftp://localhost/bin", "not an http(s) URL"},
      {"redirected in circles", server_.url("loop"), "more than 10 redirects"},
      {"refused", refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    auto response = get(dist_, c.url);
    ASSERT_FALSE(response);
    EXPECT_LT(Clock::now() - start, 10s);  // well before any timeout of WinHTTP's
    EXPECT_FALSE(response.error().empty());
    EXPECT_NE(response.error().find(c.expected), std::string::npos) << response.error();
    EXPECT_EQ(response.error().find(c.url), std::string::npos) << response.error();
  }
}

// Each limit fails the transfer with its own text, well before WinHTTP's own timeouts (which
// Wine reports as Winsock's 10060). Under Wine a TLS handshake given up still waits for the
// receive timeout, which the whole-request limit bounds: the connect case has one too.
TEST_F(WinHttp, LimitsEndTheTransferWithTheirTexts) {
  write_text(server_.root() / "slow", "slow");
  server_.set_rule("/slow", {{"delay", 2}});
  SilentPort silent;
  const HttpClient connecting =
      make(HttpClient::make({.user_agent = {}, .connect_timeout = 300ms, .use_proxy = false}));
  struct Case {
    const char* what;
    const HttpClient* client;
    std::string url;
    GetOptions options;
    std::string expected;
  } cases[] = {
      {"whole request, in the body", &dist_, server_.url("stall"), limits(1000ms),
       "timed out after 1000 ms"},
      {"whole request, before the headers", &dist_, server_.url("slow"), limits(700ms),
       "timed out after 700 ms"},
      {"no byte for a while", &dist_, server_.url("stall"), limits(0ms, 1s), "no data for 1 s"},
      {"no TLS handshake", &connecting, fmt::format("https://localhost:{}/bin", silent.port()),
       limits(3000ms), "no connection within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    auto response = get(*c.client, c.url, c.options);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), c.expected);
    EXPECT_LT(Clock::now() - start, 4s);
  }
  // The connect limit ends the connecting only, not a slow answer on a connection made.
  auto slow = get(connecting, server_.url("slow"));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->body, "slow");
}

// Windows names the refused certificate in a callback before the request fails; Wine has no
// such callback and fails with ERROR_WINHTTP_SECURE_CHANNEL_ERROR alone.
TEST_F(WinHttp, UntrustedCertificateFails) {
  Server untrusted("untrusted");
  untrusted.reset();
  write_text(untrusted.root() / "bin", bytes_);
  auto response = get(dist_, untrusted.url("bin"));
  ASSERT_FALSE(response) << "trusted a certificate the store does not hold";
  if (under_wine())
    EXPECT_TRUE(response.error().starts_with(win::error_text(12157))) << response.error();
  else
    EXPECT_TRUE(response.error().starts_with("the server's certificate is not trusted"))
        << response.error();
  EXPECT_TRUE(untrusted.log().empty());  // no request went out
}

// A GET of `url` raced against the server's log of its request: true when the log came first
// and the GET was cancelled.
Task<bool> abandoned_in_the_body(HttpClient client, const Server& server, std::string url,
                                 std::string line) {
  using namespace asio::experimental::awaitable_operators;
  auto logged = [&]() -> Task<> {
    while (!server.wait_for_log(line, 0ms))
      co_await sleep_for(20ms);
  };
  auto outcome = co_await (client.get(url, kMaxBytes, 3000ms) || logged());
  co_return outcome.index() == 1;
}

TEST_F(WinHttp, CancellationAbandonsTheTransfer) {
  const auto start = Clock::now();
  EXPECT_TRUE(runtime_.block_on(
      abandoned_in_the_body(dist_, server_, server_.url("stall"), agent_line("/stall"))));
  EXPECT_LT(Clock::now() - start, 5s);
  // The transfer was dropped, not merely no longer awaited: its connection closed. Windows
  // closes it at once; Wine once the read in flight reaches its receive timeout, which the
  // transfer's limit bounds (3 s and a margin).
  EXPECT_TRUE(server_.wait_for_log("LEFT /stall", 10s));
  // The client goes on.
  auto next = get(dist_, server_.url("bin"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->body, bytes_);
}

// The shell owns its clients and its runtime; at exit they go in either order with a transfer
// in flight, whose task then holds the client's thread: once both are gone, the transfer is
// abandoned and its connection closed.
TEST_F(WinHttp, ClientAndRuntimeEndInEitherOrderWithATransferInFlight) {
  for (const bool runtime_first : {true, false}) {
    SCOPED_TRACE(runtime_first ? "runtime first" : "client first");
    server_.reset();
    write_text(server_.root() / "stall", std::string(4096, 's'));
    server_.set_rule("/stall", {{"stall", true}});
    auto runtime = std::make_unique<Runtime>(1);
    auto client = std::make_unique<HttpClient>(make(make_dist_client(build::kVersion)));
    auto fetch = [](const HttpClient& c, std::string url) -> Task<> {
      // The client is not used after this call; the limit bounds how long Wine keeps the read
      // of the abandoned request.
      auto response = co_await c.get(std::move(url), kMaxBytes, 3000ms);
      ADD_FAILURE() << "the stalled transfer ended: " << (response ? "whole" : response.error());
    };
    runtime->spawn("ostrin::test", fetch(*client, server_.url("stall")));
    ASSERT_TRUE(server_.wait_for_log(agent_line("/stall"), 10s));
    if (runtime_first) runtime.reset();
    client.reset();
    runtime.reset();
    EXPECT_TRUE(server_.wait_for_log("LEFT /stall", 10s));
  }
}

TEST(WinDoorbell, RingFromAnotherThreadWakesTheWaitAndStaysRung) {
  auto bell = Doorbell::make();
  ASSERT_TRUE(bell) << bell.error();
  Runtime runtime;
  std::jthread ringer([&] { bell->ring(); });
  EXPECT_TRUE(runtime.block_on(with_timeout(bell->wait(), 10s)));
  EXPECT_TRUE(runtime.block_on(with_timeout(bell->wait(), 10s)));  // rung once, for good
}

TEST(WinDoorbell, WaitIsCancellable) {
  auto bell = Doorbell::make();
  ASSERT_TRUE(bell) << bell.error();
  Runtime runtime;
  const auto start = Clock::now();
  EXPECT_FALSE(runtime.block_on(with_timeout(bell->wait(), 200ms)));
  EXPECT_LT(Clock::now() - start, 5s);
  bell->ring();  // after a cancelled wait, a new one still sees the ring
  EXPECT_TRUE(runtime.block_on(with_timeout(bell->wait(), 10s)));
}

}  // namespace
}  // namespace ostrin
