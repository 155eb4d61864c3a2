// Launching the fake Platform's service and waiting for its readiness line.
#include "serve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "facility/runtime.h"
#include "support/fake_platform.h"
#include "support/recorded_page.h"
#include "support/support.h"
#ifdef _WIN32
#include "support/win.h"
#else
#include "support/posix.h"
#endif

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// Checks the launch of the service from the reading of one output line up to the end of its
// process. The pure tests call readiness_address and ServeError::text directly. The others go
// through the Serve fixture: a test configures the fake Platform, calls launch, and judges the
// returned record or error together with the shell's log and the fake's own. A LogTail is made
// before the launch whose lines it has to show.
TEST(ReadinessLine, AcceptsOnlyALoopbackHttpAddressWithAPort) {
  // An accepted line yields only the root of its address: "/app?x=1#f" and the text after the tab
  // are dropped, and a missing final slash is added. An explicit port 80 is refused just like an
  // absent port.
  const struct {
    const char* line;
    const char* page;  // empty: not a readiness line
  } cases[] = {
      {"ok http://127.0.0.1:8765/", "http://127.0.0.1:8765/"},
      {"ok http://127.0.0.1:8765/app?x=1#f\tlistening since 12:00", "http://127.0.0.1:8765/"},
      {"ok http://127.0.0.1:8765/   ", "http://127.0.0.1:8765/"},
      {"ok http://127.0.0.1:8765", "http://127.0.0.1:8765/"},
      {"ok  http://127.0.0.1:8765/", ""},
      {"OK http://127.0.0.1:8765/", ""},
      {" ok http://127.0.0.1:8765/", ""},
      {"ok http://localhost:8765/", ""},
      {"ok https://127.0.0.1:8765/", ""},
      {"ok http://127.0.0.1/", ""},
      {"ok http://127.0.0.1:80/", ""},
      {"ok http://127.0.0.1:/", ""},
      {"ok http://127.0.0.1:8765/a b", ""},
      {"ok http://", ""},
      {"ok http:/", ""},
  };
  for (const auto& c : cases) {
    const auto page = readiness_address(c.line);
    EXPECT_EQ(page ? std::string(page->buffer()) : std::string(), c.page) << c.line;
  }
}

class Serve : public testing::Test {
 protected:
  Serve() { platform_.install("1.9.3"); }
  void TearDown() override {
    // The supervisor ends its children first; only then can the wait for marked processes succeed.
    // A child that outlives the shutdown fails the very test that started it. Two tests have
    // already shut the supervisor down, so a second call has to work.
    rt_.block_on(sup_->shutdown(5s));
    EXPECT_THAT(test::wait_until_unmarked(marker_, 5s), IsEmpty());
  }
  // Blocks the test thread until the service is ready or the launch has failed. Port 0 lets the
  // system choose a free port.
  std::expected<ServiceRecord, ServeError> launch(std::uint16_t port = 0,
                                                  std::chrono::seconds limit = 60s) {
    EnvChanges env = platform_.child_env();
    // The marker travels in the child's environment, which its own children inherit by default, so
    // teardown can find descendants too.
    env.set(marker_.name, marker_.value);
    return rt_.block_on(launch_service(
        *sup_, splash_,
        ServeRequest{platform_.cli(), std::move(env), port, scratch_.path(), limit}));
  }

  test::ProcessMarker marker_;
  test::FakePlatform platform_;
  test::TempDir scratch_;
  Runtime rt_;
  // Declared after rt_, from which it and splash_ are made: members are destroyed in reverse
  // order, so the runtime goes last of the three.
  std::shared_ptr<Supervisor> sup_ = Supervisor::create(rt_, OSTRIN_JOB_HELPER);
  Splash splash_{rt_};
};

TEST_F(Serve, ReadyServiceAnswersAtItsRootAndStopsWhenItsInputCloses) {
  // The second line splits into mark "✓", label "启动服务" and note "好了", with the double space
  // parting label from note. That row is looked for in the snapshot below.
  platform_.configure({{"serve", {{"lines", {"  … 启动服务", "  ✓ 启动服务  好了"}}}}});
  test::LogTail log;
  const auto service = launch();
  ASSERT_TRUE(service) << service.error().text();
  const std::string page(service->page.buffer());
  EXPECT_TRUE(page.starts_with("http://127.0.0.1:")) << page;
  EXPECT_TRUE(page.ends_with("/")) << page;
  EXPECT_EQ(service->pid, service->child.pid());
  EXPECT_THAT(test::unstamped(log.matching("ostrin::serve")),
              ElementsAre(fmt::format("INFO ostrin::serve serve.ready url={} pid=Some({})", page,
                                      service->pid)));
  EXPECT_THAT(platform_.log(),
              ElementsAre("run serve --host 127.0.0.1 --port 0 --until-stdin-closes"));

  // The progress lines became rows; the page sees them on its next snapshot.
  auto view = std::make_shared<test::RecordedPage>();
  splash_.attach(view);
  EXPECT_NE(view->events().at(0).find(R"({"mark":"✓","label":"启动服务","note":"好了"})"),
            std::string::npos)
      << view->events().at(0);

  rt_.block_on(sup_->shutdown(5s));
  // Exit code 0 together with the fake's "stopped" entry shows an orderly end within the five
  // seconds.
  EXPECT_EQ(rt_.block_on(sup_->wait(service->child)), 0);
  EXPECT_EQ(platform_.log().back(), "stopped");
}

TEST_F(Serve, FailuresCarryTheirKindAndText) {
  test::LoopbackPort taken(true);
  // Exit code 3 means an unusable port, while code 1 is a plain early exit that names its code.
  // The cases with a 2s limit must run it out: a ready line on stderr, a foreign host or closed
  // output neither counts as ready nor ends the wait.
  const struct {
    const char* name;
    nlohmann::json serve;
    std::uint16_t port;
    std::chrono::seconds limit;  // long where the service must end first, on a loaded machine too
    ServeError::Kind kind;
    std::string text;
    std::string log;
  } cases[] = {
      {"port taken", nlohmann::json::object(), taken.port(), 60s, ServeError::Kind::PortUnusable,
       "端口用不了", "WARN ostrin::serve serve.exited_early code=Some(3)"},
      {"exit 3 before ready",
       {{"exit_before_ready", 3}},
       0,
       60s,
       ServeError::Kind::PortUnusable,
       "端口用不了",
       "WARN ostrin::serve serve.exited_early code=Some(3)"},
      {"exit 1 before ready",
       {{"exit_before_ready", 1}},
       0,
       60s,
       ServeError::Kind::ExitedEarly,
       "服务一起来就退了（退出码 1）",
       "WARN ostrin::serve serve.exited_early code=Some(1)"},
      {"ready line on stderr",
       {{"ready_stream", "stderr"}},
       0,
       2s,
       ServeError::Kind::NotReady,
       "服务 2 秒没起来",
       "WARN ostrin::serve serve.not_ready_in_time pid=Some("},
      {"foreign host",
       {{"ready_line", "ok http://localhost:{port}/"}},
       0,
       2s,
       ServeError::Kind::NotReady,
       "服务 2 秒没起来",
       "WARN ostrin::serve serve.not_ready_in_time pid=Some("},
      {"output closed, still running",
       {{"close_output", 30}},
       0,
       2s,
       ServeError::Kind::NotReady,
       "服务 2 秒没起来",
       "WARN ostrin::serve serve.not_ready_in_time pid=Some("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.configure({{"serve", c.serve}});
    test::LogTail log;
    const auto service = launch(c.port, c.limit);
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().kind, c.kind);
    EXPECT_EQ(service.error().text(), c.text);
    // One line for each failure, compared by its start because the pid that may follow varies.
    const auto lines = test::unstamped(log.matching("ostrin::serve"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(c.log)) << lines[0];
    EXPECT_THAT(test::wait_until_unmarked(marker_, 5s), IsEmpty());  // ended, not left behind
  }
}

TEST_F(Serve, FirstOfTwoReadinessLinesWins) {
  // Both lines are well-formed addresses, so only their order decides. Port 1 would show up in the
  // record if the later line replaced the first.
  platform_.configure(
      {{"serve", {{"ready_line", "ok http://127.0.0.1:{port}/first\nok http://127.0.0.1:1/"}}}});
  const auto service = launch();
  ASSERT_TRUE(service) << service.error().text();
  EXPECT_NE(service->page.port_number(), 1);
}

TEST(ServeErrorText, InTheShellsWording) {
  EXPECT_EQ((ServeError{ServeError::Kind::NotReady, {}, {}}.text()), "服务 60 秒没起来");
  // Without an exit code the text says the service was stopped; with code 1 it gives the number,
  // as in the failure table.
  EXPECT_EQ((ServeError{ServeError::Kind::ExitedEarly, std::nullopt, {}}.text()),
            "服务一起来就被停了");
}

TEST_F(Serve, StartFailureAndShutdownWhileWaiting) {
  std::filesystem::remove(platform_.cli());
  auto missing = launch();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "服务起不来：" + test::missing_program_text(platform_.cli()));

  // The shell starts exiting while a launch waits: the service ends and the launch says so.
  platform_.install("1.9.3");
  // The delay is in seconds, so readiness stays far beyond both the 60s launch limit and the 30s
  // deadline below. Only the shutdown can end this launch.
  platform_.configure({{"serve", {{"delay", 1000}}}});
  std::jthread exiting([this] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The fake's first log entry proves that the child runs. Shutting down earlier would test a
    // refused start instead of an interrupted wait.
    while (platform_.log().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);  // until the service runs
    rt_.block_on(sup_->shutdown(500ms));
  });
  test::LogTail log;
  auto stopped = launch();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "服务一起来就被停了");
  // Its end is the shutdown's, logged once by the supervisor, not as an early exit.
  exiting.join();
  EXPECT_THAT(log.matching("serve.exited_early"), IsEmpty());
  EXPECT_THAT(log.matching("WARN ostrin::serve"), IsEmpty());
  EXPECT_THAT(log.matching("child.exit kind=serve"), testing::SizeIs(1));
}

}  // namespace
}  // namespace ostrin
