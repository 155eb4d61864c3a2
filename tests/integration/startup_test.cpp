// The startup run through a headless shell: the fake host, the fake Platform, the local signed
// distribution; the WebView2 gate and the desktop version gate as pure rules.
#include "startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell.h"
#include "support/platform.h"
#include "support/shell_fixture.h"
#include "support/support.h"

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kSplashPage = "ostrin://localhost/index.html";

Version v(const char* text) {
  return Version::parse(text).value();
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](auto& line) { return line.starts_with(prefix); }));
}

std::string serve_line(std::uint16_t port) {
  return fmt::format("run serve --host 127.0.0.1 --port {} --until-stdin-closes", port);
}

TEST(WebView2Gate, OnlyAReadableMajorBelow111Stops) {
  const struct {
    std::optional<std::string> version;
    std::optional<std::uint32_t> stops_at;  // the major version in the problem
  } cases[] = {
      {std::nullopt, std::nullopt},  // the runtime cannot be asked (always so on Linux)
      {"110.0.1587.57", 110},
      {"111.0.1661.41", std::nullopt},
      {"120", std::nullopt},
      {"110", 110},
      {"+110.5", 110},
      {"0110.1", 110},
      {"0.0.0.0", 0},
      {"4294967295.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+.1", std::nullopt},
      {"-1.0", std::nullopt},
      {"+-1", std::nullopt},
      {"11a.0", std::nullopt},
      {" 110.0", std::nullopt},
      {".110", std::nullopt},
      {"4294967296.0", std::nullopt},  // beyond 32 bits
      {"99999999999999999999", std::nullopt},
      {"unreadable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("(none)"));
    const auto problem = webview2_gate(c.version);
    if (!c.stops_at) {
      EXPECT_EQ(problem, std::nullopt);
      continue;
    }
    EXPECT_EQ(
        problem,
        (Problem{fmt::format("WebView2 是 {}，页面要 111 以上：装上微软的新版再打开", *c.stops_at),
                 false, true}));
  }
}

TEST(DesktopVersionGate, AppliesWhenTheOwnReleaseIsBelowMinDesktop) {
  Runtime rt(1);
  const struct {
    const char* own;  // empty: none (an unversioned build)
    const char* min_desktop;
    bool applies;
  } cases[] = {
      {"1.9.0", "1.9.0", false},       {"1.9.0", "1.9.0rc1", false}, {"1.9.0rc1", "1.9.0", false},
      {"1.9.0", "1.9.0.post2", false}, {"1.8.9", "1.9.0", true},     {"0.9.9", "1.0.0", true},
      {"2.0.0", "1.9.9", false},       {"", "9.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.own, c.min_desktop));
    Splash splash(rt);
    auto page = std::make_shared<test::RecordedPage>();
    splash.attach(page);
    test::LogTail log;
    const Manifest newest{v("1.9.3"), v(c.min_desktop), {}, {}, {}};
    const std::optional<Version> own = *c.own ? std::optional(v(c.own)) : std::optional<Version>();
    const DesktopGate gate = desktop_version_gate(splash, newest, own);
    EXPECT_EQ(gate.required_update, c.applies);
    EXPECT_EQ(gate.newest, c.applies ? std::nullopt : std::optional(newest));
    EXPECT_EQ(page->statuses(),
              c.applies ? std::vector<std::string>{"先更新桌面 App"} : std::vector<std::string>{});
    EXPECT_EQ(test::unstamped(log.matching("update.")),
              c.applies ? std::vector<std::string>{"WARN ostrin::startup update.required_failed "
                                                   "reason=没有可用的新版"}
                        : std::vector<std::string>{});
  }
  // Without a newest manifest there is nothing to compare with.
  Splash splash(rt);
  const DesktopGate gate = desktop_version_gate(splash, std::nullopt, v("0.1.0"));
  EXPECT_FALSE(gate.required_update);
  EXPECT_EQ(gate.newest, std::nullopt);
}

class Startup : public test::ShellTest {
 protected:
  // Starts a run and waits for its end.
  void run() {
    start(shell());
    ASSERT_TRUE(run_ended());
  }
  std::optional<ServiceRecord> service() { return shell().service(); }
  std::string service_url() {
    const auto record = service();
    return record ? std::string(record->page.buffer()) : std::string();
  }
  std::optional<std::uint16_t> saved_port() { return shell().state.load().port; }
  // Ends the service as a crash would, behind the shell's back.
  static void crash(const ServiceRecord& record) {
    ASSERT_EQ(::kill(static_cast<pid_t>(record.pid), SIGKILL), 0);
  }
};

TEST_F(Startup, GivenCommandLineRunsOnlyTheService) {
  platform_.install("1.9.3");
  config_.from_source = true;
  const auto page = attach_page();
  test::LogTail log;
  run();
  EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在打开", "查新版本", "正在启动"));
  EXPECT_EQ(test::shown_problem(*page), std::nullopt);
  // No probe, install or setup: the service is the only child.
  EXPECT_THAT(platform_.log(), ElementsAre(serve_line(0)));
  EXPECT_THAT(log.matching("platform.plan"), IsEmpty());
  const auto record = service();
  ASSERT_TRUE(record);
  EXPECT_THAT(host_.navigations(), ElementsAre(service_url()));
  EXPECT_EQ(saved_port(), record->page.port_number());
}

TEST_F(Startup, FirstInstallThenTheServiceDiesThenASecondStartInstallsNothing) {
  test::publish_release(server_, key_, "1.9.3", test::install_script("1.9.3"), true);
  auto page = attach_page();
  run();
  EXPECT_THAT(test::shown_statuses(*page),
              ElementsAre("正在打开", "查新版本", "第一次打开：装平台",
                          "准备 Git、Claude Code 与 Codex", "正在启动"));
  EXPECT_EQ(test::shown_problem(*page), std::nullopt);
  EXPECT_EQ(shell().state.load().setup_ok, "1.9.3 " + platform_.home().string());
  const auto first = service();
  ASSERT_TRUE(first);
  const std::string url = service_url();
  EXPECT_THAT(host_.navigations(), ElementsAre(url));
  EXPECT_EQ(saved_port(), first->page.port_number());

  // The service ends by itself: the startup page comes back with "重试".
  test::LogTail log;
  crash(*first);
  ASSERT_TRUE(test::eventually([&] { return host_.navigations().size() == 2; }, 30s));
  EXPECT_THAT(host_.navigations(), ElementsAre(url, kSplashPage));
  EXPECT_THAT(test::unstamped(log.matching("serve.died")),
              ElementsAre(fmt::format("WARN ostrin::startup serve.died url={} code=None", url)));
  EXPECT_EQ(service(), std::nullopt);
  page = attach_page();
  const auto snapshot = nlohmann::json::parse(page->events().at(0));
  EXPECT_EQ(snapshot["status"], "服务停了");
  EXPECT_EQ(test::shown_problem(*page), Problem::with_retry("服务停了：点重试"));

  // "重试": nothing to install, the setup is done already, the saved port again.
  run();
  EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在打开", "查新版本", "正在启动"));
  const auto runs = platform_.log();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "run setup --no-serve --no-input"), 1);
  EXPECT_EQ(runs.back(), serve_line(first->page.port_number()));
  EXPECT_EQ(count_starting(server_.log(), "GET /1.9.3/install.sh "), 1u);
  EXPECT_THAT(host_.navigations(), ElementsAre(url, kSplashPage, url));
  EXPECT_EQ(saved_port(), first->page.port_number());
}

TEST_F(Startup, BasePathIsReadOnceAndServesEveryRun) {
  platform_.install("1.9.3");
  config_.from_source = true;
  const auto first = shell().base_path();
  ASSERT_TRUE(first);
  // The fake starts through "/usr/bin/env python3": with this PATH re-read it would not.
  test::ScopedEnv elsewhere("PATH", "/nowhere");
  EXPECT_EQ(shell().base_path(), first);
  run();
  EXPECT_TRUE(service());
  EXPECT_THAT(platform_.log(), ElementsAre(serve_line(0)));
}

TEST_F(Startup, RequiredDesktopUpdateThatIsNotOfferedGoesOnWithoutTheNewestManifest) {
  config_.version = "0.9.0";  // below the manifest's min_desktop 1.0.0
  platform_.install("1.9.0");
  test::publish_release(server_, key_, "1.9.3", test::install_script("1.9.3"), true);
  const auto page = attach_page();
  test::LogTail log;
  run();
  EXPECT_THAT(test::shown_statuses(*page),
              ElementsAre("正在打开", "查新版本", "先更新桌面 App",
                          "准备 Git、Claude Code 与 Codex", "正在启动"));
  EXPECT_THAT(test::unstamped(log.matching("update.required_failed")),
              ElementsAre("WARN ostrin::startup update.required_failed reason=没有可用的新版"));
  // 1.9.0 runs as it is: without the newest manifest there is no upgrade to 1.9.3.
  EXPECT_EQ(count_starting(server_.log(), "GET /1.9.3/"), 0u);
  EXPECT_EQ(shell().state.load().setup_ok, "1.9.0 " + platform_.home().string());
  EXPECT_TRUE(service());
}

TEST_F(Startup, BusySavedPortFallsBackOnceAndStaysSaved) {
  platform_.install("1.9.3");
  config_.from_source = true;
  test::LoopbackPort taken(true);
  shell().state.update([&](ShellState& state) { state.port = taken.port(); });
  test::LogTail log;
  run();
  EXPECT_THAT(test::unstamped(log.matching("serve.port_busy")),
              ElementsAre(fmt::format("WARN ostrin::startup serve.port_busy port={} fallback=os",
                                      taken.port())));
  EXPECT_THAT(platform_.log(), ElementsAre(serve_line(taken.port()), serve_line(0)));
  const auto record = service();
  ASSERT_TRUE(record);
  EXPECT_NE(record->page.port_number(), taken.port());
  EXPECT_THAT(host_.navigations(), ElementsAre(service_url()));
  EXPECT_EQ(saved_port(), taken.port());
}

TEST_F(Startup, StartsDuringARunAreIgnored) {
  platform_.install("1.9.3");
  config_.from_source = true;
  platform_.configure({{"serve", {{"delay", 1}}}});  // the run lasts a second at least
  const auto page = attach_page();
  start(shell());
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([this] { start(shell()); });
  }
  EXPECT_TRUE(shell().starting.load());
  ASSERT_TRUE(run_ended());
  EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在打开", "查新版本", "正在启动"));
  EXPECT_THAT(platform_.log(), ElementsAre(serve_line(0)));
  EXPECT_EQ(host_.navigations().size(), 1u);
}

TEST_F(Startup, FailedRunShowsItsProblemAndTheNextStartIsAccepted) {
  config_.from_source = true;  // a command line that is not there
  auto page = attach_page();
  run();
  EXPECT_EQ(test::shown_problem(*page),
            Problem::with_retry("服务没起来：服务起不来：No such file or directory"));
  EXPECT_TRUE(shell().splash.retry_offered());
  EXPECT_THAT(host_.navigations(), IsEmpty());

  platform_.install("1.9.3");
  run();
  EXPECT_TRUE(service());
  EXPECT_THAT(host_.navigations(), ElementsAre(service_url()));

  // No run while the shell is exiting.
  shell().exiting.store(true);
  page = attach_page();
  start(shell());
  EXPECT_FALSE(shell().starting.load());
  EXPECT_EQ(page->events().size(), 1u);  // the snapshot of the attach only
}

TEST_F(Startup, ProblemOfARunIsDroppedWhileExiting) {
  config_.from_source = true;  // the launch fails
  for (const char* file : {"/platform.json", "/platform.json.sig"})
    server_.set_rule(file, test::DistServer::Rule::delayed(1500ms));  // a slow check
  const auto page = attach_page();
  start(shell());
  ASSERT_TRUE(test::eventually([&] { return test::shown_statuses(*page).size() == 2; },
                               30s));  // "查新版本"
  shell().exiting.store(true);
  ASSERT_TRUE(run_ended());
  EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在打开", "查新版本", "正在启动"));
  EXPECT_EQ(test::shown_problem(*page), std::nullopt);
  EXPECT_FALSE(shell().splash.retry_offered());
}

TEST_F(Startup, TooOldWebView2EndsTheRunWithoutRetry) {
  settings_.webview2_version = [] { return std::optional<std::string>("110.0.1587.57"); };
  platform_.install("1.9.3");
  config_.from_source = true;
  const auto page = attach_page();
  run();
  EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在打开"));
  EXPECT_EQ(test::shown_problem(*page),
            (Problem{"WebView2 是 110，页面要 111 以上：装上微软的新版再打开", false, true}));
  EXPECT_FALSE(shell().splash.retry_offered());
  EXPECT_THAT(server_.log(), IsEmpty());  // not even the manifest was asked for
  EXPECT_THAT(platform_.log(), IsEmpty());
}

TEST_F(Startup, WatcherIsSilentWhileExiting) {
  platform_.install("1.9.3");
  config_.from_source = true;
  run();
  const auto record = service();
  ASSERT_TRUE(record);
  shell().exiting.store(true);
  test::LogTail log;
  crash(*record);
  // The watcher empties the holder, then sees the shell exiting.
  ASSERT_TRUE(test::eventually([&] { return !service(); }, 30s));
  std::this_thread::sleep_for(300ms);  // what a watcher that went on would do by now
  EXPECT_THAT(log.matching("serve.died"), IsEmpty());
  EXPECT_THAT(host_.navigations(), ElementsAre(std::string(record->page.buffer())));
  EXPECT_FALSE(shell().splash.retry_offered());
}

TEST_F(Startup, WatcherOfAReplacedServiceIsSilent) {
  platform_.install("1.9.3");
  config_.from_source = true;
  run();
  const auto older = service();
  ASSERT_TRUE(older);
  run();  // the saved port is the older service's: the newer one gets another
  const auto newer = service();
  ASSERT_TRUE(newer);
  ASSERT_NE(newer->page.buffer(), older->page.buffer());
  const std::string older_url(older->page.buffer()), newer_url(newer->page.buffer());

  test::LogTail log;
  crash(*older);
  rt_.block_on(shell().supervisor->wait(older->child));
  std::this_thread::sleep_for(300ms);  // the older watcher has woken by now
  EXPECT_THAT(log.matching("serve.died"), IsEmpty());
  EXPECT_EQ(service_url(), newer_url);
  EXPECT_THAT(host_.navigations(), ElementsAre(older_url, newer_url));

  // The newer service's own watcher still acts.
  crash(*newer);
  ASSERT_TRUE(test::eventually([&] { return host_.navigations().size() == 3; }, 30s));
  EXPECT_THAT(host_.navigations(), ElementsAre(older_url, newer_url, kSplashPage));
  EXPECT_THAT(
      test::unstamped(log.matching("serve.died")),
      ElementsAre(fmt::format("WARN ostrin::startup serve.died url={} code=None", newer_url)));
}

}  // namespace
}  // namespace ostrin
