// The quit guard through a headless shell: a service whose "/health" a loopback HTTP server
// answers as each case scripts, and dialogs the fake host answers.
#include "quit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "shell.h"
#include "startup.h"
#include "support/shell_fixture.h"
#include "support/support.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(ReadTurns, OnlyANonNegativeIntegerWithoutPointOrExponent) {
  const struct {
    const char* body;
    std::optional<std::uint64_t> turns;
  } cases[] = {
      {R"({"turns":0,"x":1})", 0},
      {R"({"turns":2})", 2},
      {R"( {"x":[1,{"turns":9}],"turns":7} )", 7},
      {R"({"turns":18446744073709551615})", 18446744073709551615u},
      {R"({"turns":18446744073709551616})", std::nullopt},  // beyond 64 bits
      {R"({"turns":"2"})", std::nullopt},
      {R"({"turns":-1})", std::nullopt},
      {R"({"turns":-0})", std::nullopt},
      {R"({"turns":2.0})", std::nullopt},
      {R"({"turns":2e0})", std::nullopt},
      {R"({"turns":null})", std::nullopt},
      {R"({"turns":true})", std::nullopt},
      {R"({"turns":[2]})", std::nullopt},
      {R"({"turns":{"n":2}})", std::nullopt},
      {R"({"turns":1,"turns":2})", std::nullopt},  // which one?
      {R"({"x":{"turns":3}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"turns":2}])", std::nullopt},
      {R"(2)", std::nullopt},
      {R"({"turns":02})", std::nullopt},
      {R"({"turns":2} x)", std::nullopt},
      {R"({"turns":2)", std::nullopt},
      {"\xEF\xBB\xBF{\"turns\":2}", std::nullopt},
      {"", std::nullopt},
      {"<html>busy</html>", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_turns(c.body), c.turns) << c.body;
}

class Quit : public test::ServiceShellTest {
 protected:
  // Whether the guard started by a close request decided within `limit`: the shell exits, or
  // it stays with `quit_asked` cleared. Dialog answers are delivered meanwhile.
  bool guard_decided(std::size_t exits_before, std::chrono::milliseconds limit = 30s) {
    return test::eventually(
        [&] {
          host_.run_posted();
          return host_.exits().size() > exits_before || !shell().quit_asked.load();
        },
        limit);
  }
};

// The quit guard against a service that the startup run launched (the fake Platform's, reporting
// two running turns), with its exit watcher.
class QuitWithService : public Quit {
 protected:
  QuitWithService() {
    platform_.install("1.9.3");
    platform_.configure({{"serve", {{"turns", 2}}}});
    config_.from_source = true;
  }
  // A startup run that shows the service; its record, none when it is not shown.
  std::optional<ServiceRecord> launched() {
    start(shell());
    if (!run_ended()) return std::nullopt;
    auto record = shell().service();
    if (!record || host_.navigations().empty() ||
        host_.navigations().back() != record->page.buffer())
      return std::nullopt;
    return record;
  }
  // A close request whose question is up, not answered yet; whether it came within 30 s.
  bool asking() {
    const std::size_t before = host_.questions().size();
    request_quit(shell());
    return test::eventually([&] { return host_.questions().size() > before; }, 30s);
  }
  // Ends the service as a crash would, behind the shell's back.
  static void crash(const ServiceRecord& record) {
    ASSERT_TRUE(test::kill_process(static_cast<int>(record.pid)));
  }
  bool splash_shown() {
    return test::eventually(
        [&] { return host_.navigations().back() == "ostrin://localhost/index.html"; }, 30s);
  }
};

TEST_F(QuitWithService, DeathWhileAskingShowsTheStartupPageAndStayingKeepsItWithRetry) {
  const struct {
    const char* name;
    std::optional<std::size_t> answer;
  } cases[] = {{"等它回完", 1}, {"dialog closed", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto service = launched();  // after the first case: "重试"
    ASSERT_TRUE(service);
    const std::string url(service->page.buffer());
    host_.answer_next(c.answer);
    ASSERT_TRUE(asking());
    test::LogTail log;
    crash(*service);
    // The death is handled while the question is open: the startup page is behind the dialog.
    ASSERT_TRUE(splash_shown());
    EXPECT_THAT(test::unstamped(log.matching("serve.died")),
                ElementsAre(fmt::format("WARN ostrin::startup serve.died url={} code={}", url,
                                        test::killed_code())));

    ASSERT_TRUE(guard_decided(0));
    EXPECT_THAT(host_.exits(), IsEmpty());
    EXPECT_FALSE(shell().exiting.load());
    EXPECT_EQ(shell().service(), std::nullopt);
    const auto page = attach_page();
    EXPECT_EQ(test::shown_problem(*page), Problem::with_retry("服务停了：点重试"));
    EXPECT_TRUE(shell().splash.retry_offered());
  }
  // "重试" after the last case shows a service again.
  EXPECT_TRUE(launched());
  EXPECT_EQ(host_.questions().size(), 2u);
}

TEST_F(QuitWithService, DeathWhileAskingThenQuitAnywayExits) {
  const auto service = launched();
  ASSERT_TRUE(service);
  host_.answer_next(0);  // "仍然退出"
  ASSERT_TRUE(asking());
  crash(*service);
  ASSERT_TRUE(splash_shown());
  test::LogTail log;
  ASSERT_TRUE(guard_decided(0));
  EXPECT_THAT(host_.exits(), ElementsAre(0));
  EXPECT_TRUE(shell().exiting.load());
  EXPECT_THAT(test::unstamped(log.matching("ostrin::quit")),
              ElementsAre("INFO ostrin::quit quit.requested"));
}

TEST_F(QuitWithService, DeathAfterTheExitIsDecidedIsIgnored) {
  const auto service = launched();
  ASSERT_TRUE(service);
  const std::size_t navigations = host_.navigations().size();
  host_.answer_next(0);  // "仍然退出"
  ASSERT_TRUE(asking());
  ASSERT_TRUE(guard_decided(0));
  ASSERT_THAT(host_.exits(), ElementsAre(0));
  test::LogTail log;
  crash(*service);
  // The watcher empties the holder, then sees the exit decided.
  ASSERT_TRUE(test::eventually([&] { return !shell().service(); }, 30s));
  std::this_thread::sleep_for(300ms);  // what a watcher that went on would do by now
  EXPECT_THAT(log.matching("serve.died"), IsEmpty());
  EXPECT_EQ(host_.navigations().size(), navigations);
  EXPECT_FALSE(shell().splash.retry_offered());
  // Nor does a run start any more.
  start(shell());
  EXPECT_FALSE(shell().starting.load());
}

TEST_F(Quit, HealthAnswersDecideWhetherToAsk) {
  serve_health();
  const struct {
    const char* name;
    test::HealthServer::Answer answer;
    bool asks;
  } cases[] = {
      {"no turn", {200, R"({"turns":0,"x":1})", 0ms}, false},
      {"two turns", {200, R"({"turns":2})", 0ms}, true},
      {"a string", {200, R"({"turns":"2"})", 0ms}, false},
      {"negative", {200, R"({"turns":-1})", 0ms}, false},
      {"with a point", {200, R"({"turns":2.0})", 0ms}, false},
      {"error status", {500, R"({"turns":1})", 0ms}, true},
      {"error page", {500, "<html>oops</html>", 0ms}, false},
      {"too slow", {200, R"({"turns":1})", 3000ms}, false},  // the limit is 2 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    health_.answer(c.answer);
    shell().exiting.store(false);  // as in a fresh shell
    shell().quit_asked.store(false);
    const std::size_t asked = host_.questions().size(), exits = host_.exits().size(),
                      requests = health_.requests().size();
    if (c.asks) host_.answer_next(0);  // "仍然退出"
    test::LogTail log;
    const auto begun = std::chrono::steady_clock::now();
    request_quit(shell());
    ASSERT_TRUE(guard_decided(exits));
    const auto took = std::chrono::steady_clock::now() - begun;

    EXPECT_EQ(host_.exits().size(), exits + 1);
    EXPECT_EQ(host_.exits().back(), 0);
    EXPECT_TRUE(shell().exiting.load());  // until the process ends
    EXPECT_EQ(host_.questions().size(), asked + (c.asks ? 1 : 0));
    const auto received = health_.requests();
    ASSERT_EQ(received.size(), requests + 1);
    EXPECT_EQ(received.back(), "GET /health HTTP/1.1");
    std::vector<std::string> logged;
    if (c.asks)
      logged.push_back(fmt::format("INFO ostrin::quit quit.turns_running turns={}",
                                   c.answer.status == 500 ? 1 : 2));
    logged.push_back("INFO ostrin::quit quit.requested");
    EXPECT_EQ(test::unstamped(log.matching("ostrin::quit")), logged);
    if (c.answer.delay > 0ms) {
      EXPECT_GE(took, 1900ms);
    }
  }
  const auto question = host_.questions().at(0);
  EXPECT_EQ(question.title, "OSTRIN");
  EXPECT_EQ(question.text, "助理这一轮还没回完，退出会打断它");
  EXPECT_THAT(question.buttons, ElementsAre("仍然退出", "等它回完"));
  EXPECT_GE(host_.brought_to_front(), 2);
}

TEST_F(Quit, WithoutServiceQuitsAtOnce) {
  test::LogTail log;
  request_quit(shell());
  ASSERT_TRUE(guard_decided(0));
  EXPECT_THAT(host_.exits(), ElementsAre(0));
  EXPECT_THAT(host_.questions(), IsEmpty());
  EXPECT_THAT(health_.requests(), IsEmpty());
  EXPECT_THAT(test::unstamped(log.matching("ostrin::quit")),
              ElementsAre("INFO ostrin::quit quit.requested"));
}

TEST_F(Quit, WaitingKeepsTheShellAndTheNextCloseAsksAgain) {
  serve_health();
  health_.answer({200, R"({"turns":2})", 0ms});
  host_.answer_next(1);  // "等它回完"
  request_quit(shell());
  ASSERT_TRUE(guard_decided(0));
  EXPECT_FALSE(shell().exiting.load());
  EXPECT_THAT(host_.exits(), IsEmpty());
  EXPECT_EQ(host_.questions().size(), 1u);

  host_.answer_next(0);  // "仍然退出"
  request_quit(shell());
  ASSERT_TRUE(guard_decided(0));
  EXPECT_THAT(host_.exits(), ElementsAre(0));
  EXPECT_EQ(host_.questions().size(), 2u);
}

TEST_F(Quit, CloseRequestsWhileAGuardRunsAreSwallowed) {
  serve_health();
  health_.answer({200, R"({"turns":2})", 0ms});
  test::LogTail log;
  {
    std::vector<std::jthread> closes;
    for (int i = 0; i < 4; ++i)
      closes.emplace_back([this] { request_quit(shell()); });
  }
  // The dialog is up (its answer not delivered yet): more close requests change nothing.
  ASSERT_TRUE(test::eventually([&] { return host_.questions().size() == 1; }, 30s));
  request_quit(shell());
  std::this_thread::sleep_for(300ms);  // what a second guard would have asked by now
  EXPECT_EQ(host_.questions().size(), 1u);
  EXPECT_EQ(health_.requests().size(), 1u);

  // Closing the dialog counts as waiting.
  ASSERT_TRUE(guard_decided(0));
  EXPECT_FALSE(shell().exiting.load());
  EXPECT_THAT(host_.exits(), IsEmpty());
  EXPECT_EQ(log.matching("quit.turns_running turns=2").size(), 1u);
  EXPECT_THAT(log.matching("quit.requested"), IsEmpty());
}

TEST_F(Quit, WaitForTurnsEndsWhenNoneRunsOrTheServiceIsGone) {
  settings_.turns_interval = 100ms;
  rt_.block_on(wait_turns_done(shell()));  // no service: done at once
  EXPECT_THAT(health_.requests(), IsEmpty());

  serve_health();
  health_.answer({200, R"({"turns":1})", 0ms});
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    rt_.block_on(wait_turns_done(shell()));
    done.store(true);
  });
  ASSERT_TRUE(test::eventually([&] { return health_.requests().size() >= 3; }, 30s));
  EXPECT_FALSE(done.load());
  health_.answer({200, R"({"turns":0})", 0ms});
  ASSERT_TRUE(test::eventually([&] { return done.load(); }, 30s));
  EXPECT_THAT(host_.questions(), IsEmpty());
}

}  // namespace
}  // namespace ostrin
