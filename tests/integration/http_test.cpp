#include "facility/http.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "build_config.h"
#include "facility/fd.h"
#include "facility/runtime.h"
#include "facility/timeout.h"
#include "support/dist.h"
#include "support/health_server.h"
#include "support/posix.h"
#include "support/support.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using test::DistServer;
using Cut = DistServer::Cut;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

constexpr std::size_t kMaxBytes = 1 << 20;

HttpClient make(std::expected<HttpClient, std::string> client) {
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

class Http : public testing::Test {
 protected:
  Http() {
    server_.reset();
    test::write_file(server_.root() / "bin", bytes_);
    server_.set_rule("/moved", DistServer::Rule::redirect_to("/bin"));
    server_.set_rule("/gone", DistServer::Rule::answer(404));
    server_.set_rule("/stall", DistServer::Rule::stalled());
    test::write_file(server_.root() / "stall", std::string(4096, 's'));
  }

  std::expected<HttpResponse, std::string> get(const HttpClient& client, const std::string& url,
                                               std::chrono::milliseconds limit = 0ms) {
    return runtime_.block_on(client.get(url, kMaxBytes, limit));
  }

  const std::string bytes_ = std::string("\0binary\xff\r\n", 11) + std::string(70000, 'x');
  DistServer& server_ = test::shared_dist_server();  // first: it makes the certificate trusted
  Runtime runtime_;
  HttpClient dist_ = make(make_dist_client(build::kVersion));
  HttpClient local_ = make(make_local_client());
};

TEST_F(Http, GivesTheFinalStatusAndTheBytes) {
  struct Case {
    const char* path;
    long status;
    std::string body;
  } cases[] = {
      {"bin", 200, bytes_},
      {"moved", 200, bytes_},
      {"gone", 404, "status 404\n"},
  };
  for (auto& c : cases) {
    auto response = get(dist_, server_.url(c.path));
    ASSERT_TRUE(response) << c.path << ": " << response.error();
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
  }
  EXPECT_TRUE(server_.wait_for_log(fmt::format("GET /bin ua=OSTRIN/{}", build::kVersion), 0ms));
}

TEST_F(Http, DescribesFailuresWithoutTheUrl) {
  test::LoopbackPort closed(false);
  const std::string refused = fmt::format("https://127.0.0.1:{}/bin", closed.port());
  const std::string ftp = fmt::format("ftp://127.0.0.1:{}/bin", closed.port());
  server_.set_rule("/to-ftp", DistServer::Rule::redirect_to(ftp));
  server_.set_rule("/loop", DistServer::Rule::redirect_to("/loop"));
  struct Case {
    const char* what;
    std::string url;
    std::chrono::milliseconds limit;
    std::string expected;
  } cases[] = {
      {"limit", server_.url("stall"), 1000ms, "timed out after 1000 ms"},
      {"refused", refused, 0ms, fmt::format("(127.0.0.1 port {})", closed.port())},
      {"not http", "ftp://127.0.0.1/bin", 0ms, "not an http(s) URL"},
      {"redirected elsewhere", server_.url("to-ftp"), 0ms, ftp},
      {"redirected in circles", server_.url("loop"), 0ms, "more than 10 redirects"},
  };
  for (auto& c : cases) {
    const auto start = Clock::now();
    auto response = get(dist_, c.url, c.limit);
    ASSERT_FALSE(response) << c.what;
    EXPECT_LT(Clock::now() - start, 10s) << c.what;  // well before any default timeout
    EXPECT_NE(response.error().find(c.expected), std::string::npos) << response.error();
    EXPECT_EQ(response.error().find(c.url), std::string::npos) << response.error();
    EXPECT_EQ(response.error().find("/stall"), std::string::npos) << response.error();
  }
}

// The connect limit covers the connection and its TLS handshake, never a slow answer: not on a
// new connection, not on one kept from an earlier request.
TEST_F(Http, ConnectLimitEndsOnlyTheConnecting) {
  const HttpClient client =
      make(HttpClient::make({.user_agent = {}, .connect_timeout = 300ms, .use_proxy = false}));
  test::LoopbackPort silent(true);  // takes the connection, never answers the handshake
  const auto start = Clock::now();
  auto hung = get(client, fmt::format("https://127.0.0.1:{}/bin", silent.port()));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "no connection within 300 ms");
  EXPECT_LT(Clock::now() - start, 3s);

  test::HealthServer service;
  service.answer({.status = 200, .body = "slow", .delay = 600ms, .keep_alive = true});
  for (const char* which : {"new connection", "kept connection"}) {
    auto slow = get(client, service.page() + "health");
    ASSERT_TRUE(slow) << which << ": " << slow.error();
    EXPECT_EQ(slow->body, "slow") << which;
  }
  EXPECT_EQ(service.connections(), 1);
}

// A redirect's request has a connection of its own to make, within the same limit. The first
// server is the kernel's to connect to at once; the second never lets a connection be made.
TEST_F(Http, ConnectLimitHoldsForTheConnectionOfARedirect) {
  const HttpClient client =
      make(HttpClient::make({.user_agent = {}, .connect_timeout = 300ms, .use_proxy = false}));
  const auto unreachable = test::LoopbackPort::never_accepting();
  test::HealthServer service;
  service.answer({.status = 302,
                  .body = {},
                  .location = fmt::format("http://127.0.0.1:{}/health", unreachable.port())});
  const auto start = Clock::now();
  auto response = get(client, service.page() + "away");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "no connection within 300 ms");
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_THAT(service.requests(), testing::ElementsAre("GET /away HTTP/1.1"));
}

TEST_F(Http, TrustsOnlyTheBundleNamedBySslCertFile) {
  // A server of its own: a TLS session with the shared one, made under the test bundle's
  // trust, could be resumed without a new look at the certificate.
  DistServer other_server;
  test::write_file(other_server.root() / "bin", bytes_);
  test::TempDir dir;
  test::run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "key.pem").string(),
                  "-out", (dir / "other.pem").string(), "-days", "1", "-subj", "/CN=127.0.0.1"});
  test::ScopedEnv bundle("SSL_CERT_FILE", (dir / "other.pem").string());
  HttpClient untrusting = make(make_dist_client(build::kVersion));
  auto response = get(untrusting, other_server.url("bin"));
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("certificate"), std::string::npos) << response.error();
}

Task<Clock::duration> three_at_once(HttpClient client, std::string a, std::string b,
                                    std::string c) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = Clock::now();
  auto [ra, rb, rc] =
      co_await (client.get(a, kMaxBytes) && client.get(b, kMaxBytes) && client.get(c, kMaxBytes));
  EXPECT_TRUE(ra && rb && rc);
  co_return Clock::now() - start;
}

// A GET of `url` (a stalling path) raced against the server's log of its request: true when
// the log came first and the GET was cancelled.
Task<bool> abandoned_in_the_body(HttpClient client, const DistServer& server, std::string url) {
  using namespace asio::experimental::awaitable_operators;
  const std::string line =
      fmt::format("GET {} ua=OSTRIN/{}", url.substr(url.rfind('/')), build::kVersion);
  auto logged = [&]() -> Task<> {
    while (!server.wait_for_log(line, 0ms))
      co_await sleep_for(20ms);
  };
  auto outcome = co_await (client.get(url, kMaxBytes) || logged());
  co_return outcome.index() == 1;
}

TEST_F(Http, TransfersRunBesideTheWorkersAndStopWhenCancelled) {
  Runtime one_worker(1);
  for (const char* path : {"/a", "/b", "/c"}) {
    test::write_file(server_.root() / std::string(path).substr(1), "slow");
    server_.set_rule(path, DistServer::Rule::delayed(2s));
  }
  // Three slow answers on one worker take the time of one, not of three (with room for three
  // handshakes on the client's one thread under a sanitizer).
  EXPECT_LT(one_worker.block_on(
                three_at_once(local_, server_.url("a"), server_.url("b"), server_.url("c"))),
            4s);

  // Abandoned once the server has the request and stalls in its body.
  const auto start = Clock::now();
  EXPECT_TRUE(one_worker.block_on(abandoned_in_the_body(dist_, server_, server_.url("stall"))));
  EXPECT_LT(Clock::now() - start, 5s);
  // The transfer was dropped, not merely no longer awaited: its connection closed.
  EXPECT_TRUE(server_.wait_for_log("LEFT /stall", 5s));
}

// A transfer given up at any moment is freed on the client's thread while libsoup may still
// hold its message (queued, connecting, in a redirect, in the body): nothing of libsoup calls
// into it after, whether the client goes on or goes too (ASan sees any such call).
TEST_F(Http, TransferGivenUpAtAnyMomentIsNeverCalledAfterItIsFreed) {
  test::write_file(server_.root() / "slow", "slow");
  server_.set_rule("/slow", DistServer::Rule::delayed(1s));
  server_.set_rule("/hop", DistServer::Rule::redirect_to("/slow"));
  struct Case {
    const char* path;
    std::chrono::milliseconds after;  // from the submission to the cancel
  } cases[] = {{"slow", 0ms}, {"slow", 2ms},  {"slow", 20ms},  {"slow", 300ms},
               {"hop", 20ms}, {"hop", 300ms}, {"stall", 300ms}};
  for (const auto& c : cases) {
    for (const bool client_goes : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{} after {} ms, client goes: {}", c.path, c.after.count(), client_goes));
      auto client = std::make_unique<HttpClient>(make(make_dist_client(build::kVersion)));
      auto given_up = [](const HttpClient& client, std::string url,
                         std::chrono::milliseconds after) -> Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto outcome = co_await (client.get(std::move(url), kMaxBytes) || sleep_for(after));
        co_return outcome.index() == 1;
      };
      EXPECT_TRUE(runtime_.block_on(given_up(*client, server_.url(c.path), c.after)));
      if (client_goes) {
        client.reset();  // its thread ends with what libsoup still had
        continue;
      }
      auto next = get(*client, server_.url("bin"));
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(next->body, bytes_);
    }
  }
}

TEST_F(Http, BodyLargerThanTheCallersLimitIsAnError) {
  auto exact = runtime_.block_on(dist_.get(server_.url("bin"), bytes_.size()));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body, bytes_);
  auto over = runtime_.block_on(dist_.get(server_.url("bin"), bytes_.size() - 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), fmt::format("the response is larger than {} bytes", bytes_.size() - 1));
}

// A body is complete only when it ends as its framing says: the last chunk, or Content-Length
// bytes. A connection that ends before interrupts the transfer, whatever bytes came, also when
// the server ends its TLS session properly.
TEST_F(Http, BodyCutShortIsAnInterruptedTransfer) {
  const std::size_t whole = bytes_.size();
  const std::size_t half = whole / 2;
  struct Case {
    const char* what;
    DistServer::Rule rule;
    std::string expected;
  } cases[] = {
      {"at a chunk boundary", DistServer::Rule::cut_short(Cut::AtChunkBoundary),
       fmt::format("the transfer was interrupted after {} bytes", half)},
      {"no last chunk", DistServer::Rule::cut_short(Cut::NoLastChunk),
       fmt::format("the transfer was interrupted after {} bytes", whole)},
      {"inside a chunk", DistServer::Rule::cut_short(Cut::InsideChunk),
       fmt::format("the transfer was interrupted after {} bytes", half)},
      {"short of Content-Length", DistServer::Rule::cut_short(Cut::ShortOfLength),
       fmt::format("the transfer was interrupted after {} of {} bytes", half, whole)},
      {"short of Content-Length, TLS ended", DistServer::Rule::cut_short(Cut::ShortOfLength, true),
       fmt::format("the transfer was interrupted after {} of {} bytes", half, whole)},
      {"closed with no body", DistServer::Rule::cut_short(Cut::NoBody),
       fmt::format("the transfer was interrupted after 0 of {} bytes", whole)},
      {"closed with no body, TLS ended", DistServer::Rule::cut_short(Cut::NoBody, true),
       fmt::format("the transfer was interrupted after 0 of {} bytes", whole)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_rule("/bin", c.rule);
    for (const HttpClient* client : {&dist_, &local_}) {
      auto response = get(*client, server_.url("bin"));
      ASSERT_FALSE(response) << response->body.size() << " bytes taken for the whole";
      EXPECT_EQ(response.error(), c.expected);
    }
  }
}

// A kept connection whose server closes it as the next request goes out, without close_notify,
// is no interrupted body: the request is made again on a new connection.
TEST_F(Http, KeptConnectionClosedUnderTheNextRequestIsAskedAgain) {
  server_.set_rule("/kept", DistServer::Rule::kept_then_dropped());
  for (int round : {1, 2}) {
    auto response = get(dist_, server_.url("kept"));
    ASSERT_TRUE(response) << round << ": " << response.error();
    EXPECT_EQ(response->body, "kept") << round;
  }
  EXPECT_EQ(
      std::ranges::count_if(server_.log(),
                            [](const std::string& line) { return line.starts_with("GET /kept "); }),
      3);
}

// The framings that end a body properly still do: the last chunk, and the end of a connection
// for a body that has neither chunks nor Content-Length.
TEST_F(Http, WholeBodyInEveryFramingIsComplete) {
  for (const auto& [what, rule] : {std::pair{"in chunks", DistServer::Rule::in_chunks()},
                                   std::pair{"until the end", DistServer::Rule::unannounced()}}) {
    SCOPED_TRACE(what);
    server_.set_rule("/bin", rule);
    auto response = get(dist_, server_.url("bin"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, bytes_);
  }
}

// The shell owns its clients and its runtime; at exit they go in whatever order, possibly
// with a transfer in flight whose answer comes after its runtime is gone (run under ASan).
TEST_F(Http, ClientRuntimeAndTransferEndInAnyOrder) {
  enum Step { EndRuntime, DropClient, AnswerArrives };
  std::array<Step, 3> order = {EndRuntime, DropClient, AnswerArrives};
  std::sort(order.begin(), order.end());
  do {
    server_.reset();
    test::write_file(server_.root() / "slow", "slow");
    server_.set_rule("/slow", DistServer::Rule::delayed(300ms));
    auto runtime = std::make_unique<Runtime>(1);
    auto client = std::make_unique<HttpClient>(make(make_dist_client(build::kVersion)));
    auto fetch = [](const HttpClient& c, std::string url) -> Task<> {
      auto response = co_await c.get(std::move(url), kMaxBytes);  // the client is not used after
      EXPECT_TRUE(response) << response.error();
    };
    runtime->spawn("ostrin::test", fetch(*client, server_.url("slow")));
    ASSERT_TRUE(server_.wait_for_log(fmt::format("GET /slow ua=OSTRIN/{}", build::kVersion), 10s));
    for (Step step : order) {
      if (step == EndRuntime) runtime.reset();
      if (step == DropClient) client.reset();
      if (step == AnswerArrives) std::this_thread::sleep_for(600ms);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(Http, OnlyTheDistClientUsesProxyVariables) {
  test::LoopbackPort proxy(false);
  const std::string address = fmt::format("http://127.0.0.1:{}", proxy.port());
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    env.push_back(std::make_unique<test::ScopedEnv>(name, address));
  for (const char* name : {"no_proxy", "NO_PROXY"})
    env.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
  // The environment is read when a client is made.
  const HttpClient local = make(make_local_client());
  const HttpClient dist = make(make_dist_client(build::kVersion));

  auto direct = get(local, server_.url("bin"));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->body, bytes_);

  // Plain http too: the local client's attempt goes to the target's own port.
  test::LoopbackPort target(false);
  auto refused = get(local, fmt::format("http://127.0.0.1:{}/health", target.port()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(fmt::format("port {}", target.port())), std::string::npos)
      << refused.error();

  auto proxied = get(dist, server_.url("bin"));
  ASSERT_FALSE(proxied);
  EXPECT_NE(proxied.error().find(fmt::format("port {}", proxy.port())), std::string::npos)
      << proxied.error();

  // The hosts no_proxy names are reached directly.
  test::ScopedEnv bypass("no_proxy", "example.org, 127.0.0.1");
  auto bypassed = get(make(make_dist_client(build::kVersion)), server_.url("bin"));
  ASSERT_TRUE(bypassed) << bypassed.error();
  EXPECT_EQ(bypassed->body, bytes_);
}

// Whether a GIO module whose file name holds `name` is loaded in this process.
bool module_loaded(const std::string& name) {
  return test::read_file("/proc/self/maps").find(name) != std::string::npos;
}

// GIO picks its default proxy resolver once per process, by the desktop it runs under: the test
// runs again in a process of its own, as under a GNOME session with its settings in memory.
TEST(DesktopProxy, SettingsOfTheDesktopAreReadFromTheFirstTransferOn) {
  if (std::getenv("OSTRIN_TEST_DESKTOP_PROXY") == nullptr) {
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    env.push_back(std::make_unique<test::ScopedEnv>("OSTRIN_TEST_DESKTOP_PROXY", "1"));
    env.push_back(std::make_unique<test::ScopedEnv>("XDG_CURRENT_DESKTOP", "GNOME"));
    env.push_back(std::make_unique<test::ScopedEnv>("GSETTINGS_BACKEND", "memory"));
    const std::string output = test::run_tool(
        {"sh", "-c", "\"$0\" --gtest_filter=DesktopProxy.* --gtest_color=no 2>&1; echo exit=$?",
         std::filesystem::read_symlink("/proc/self/exe").string()});
    EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test.")) << output;
    EXPECT_THAT(output, HasSubstr("exit=0")) << output;
    return;
  }

  DistServer& server = test::shared_dist_server();
  server.reset();
  test::write_file(server.root() / "bin", "direct");
  test::LoopbackPort proxy(false);
  auto set = [](const char* schema, auto&& write) {
    std::unique_ptr<GSettings, decltype(&g_object_unref)> settings(g_settings_new(schema),
                                                                   g_object_unref);
    write(settings.get());
  };
  set("org.gnome.system.proxy", [](GSettings* s) {
    const char* none[] = {nullptr};
    g_settings_set_string(s, "mode", "manual");
    g_settings_set_strv(s, "ignore-hosts", none);
  });
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"})
    set(schema, [&](GSettings* s) {
      g_settings_set_string(s, "host", "127.0.0.1");
      g_settings_set_int(s, "port", proxy.port());
    });

  // Making the clients loads no proxy module: only a transfer that needs one does.
  Runtime runtime;
  const HttpClient local = make(make_local_client());
  const HttpClient dist = make(make_dist_client(build::kVersion));
  auto direct = runtime.block_on(local.get(server.url("bin"), kMaxBytes));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_FALSE(module_loaded("libgiognomeproxy"));

  auto proxied = runtime.block_on(dist.get(server.url("bin"), kMaxBytes));
  ASSERT_FALSE(proxied) << "went directly";
  EXPECT_THAT(proxied.error(), HasSubstr(fmt::format("port {}", proxy.port())));
  EXPECT_TRUE(module_loaded("libgiognomeproxy"));
}

}  // namespace
}  // namespace ostrin
