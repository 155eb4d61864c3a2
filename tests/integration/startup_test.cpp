// The startup run through a headless shell: the fake host, the fake Platform, the local signed
// distribution; the WebView2 gate and the desktop version gate as pure rules.
#include "startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "facility/install_script.h"
#include "shell.h"
#include "support/platform.h"
#include "support/shell_fixture.h"
#include "support/shell_release.h"
#include "support/support.h"
#ifdef _WIN32
#include "support/win.h"
#else
#include "support/posix.h"
#endif

namespace ostrin {
namespace {

using namespace std::chrono_literals;
using test::kSplashPage;
using testing::ElementsAre;
using testing::IsEmpty;

using test::v;

// Drives the whole startup run and judges it by its traces: the statuses, rows and problem a page
// was sent, the host's navigations, the fake Platform's commands and the distribution server's
// requests. Pure rules for versions and download rows are tested from tables first. Startup adds
// run() and crash() to the shared shell fixture; StartupUpdates adds an installed shell with
// recorded restarts, and PackageManagerShell gives that shell a foreign executable. Tests adjust
// config_ and settings_ before they first call shell(), and attach a page before the run it has to
// observe.
std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](auto& line) { return line.starts_with(prefix); }));
}

// The rows a page was sent one by one.
std::vector<Row> shown_rows(const test::RecordedPage& page) {
  std::vector<Row> rows;
  for (const auto& json : page.events()) {
    const auto event = nlohmann::json::parse(json);
    // Only events of kind "row" are kept, in the order they were sent, so a progress row that was
    // later replaced still appears here.
    if (event["kind"] == "row")
      rows.push_back(Row{event["row"]["mark"], event["row"]["label"], event["row"]["note"]});
  }
  return rows;
}

// The fake logs its whole command line, and the tests compare it whole. Port 0 stands for a start
// without a saved port, or for the fallback from a busy one.
std::string serve_line(std::uint16_t port) {
  return fmt::format("run serve --host 127.0.0.1 --port {} --until-stdin-closes", port);
}

TEST(WebView2Gate, OnlyAReadableMajorBelow111Stops) {
  // Only the number before the first dot counts, and a version that cannot be read lets the run go
  // on. One leading plus and leading zeros are allowed: "0110.1" is decimal 110 and stops.
  // 4294967296 must count as unreadable; wrapped to 32 bits it would become 0 and stop the run.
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
    // The first flag is false because a retry would meet the same old runtime.
    EXPECT_EQ(
        problem,
        (Problem{fmt::format("WebView2 是 {}，页面要 111 以上：装上微软的新版再打开", *c.stops_at),
                 false, true}));
  }
}

TEST(DesktopVersionGate, AppliesWhenTheOwnReleaseIsBelowMinDesktop) {
  // Only the release numbers are compared, and suffixes are ignored: 1.9.0rc1 satisfies a minimum
  // of 1.9.0, and 1.9.0 satisfies 1.9.0.post2. A build without a version is not held back, even by
  // a minimum of 9.0.0.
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
    const Manifest newest{v("1.9.3"), v(c.min_desktop), {}, {}, {}};
    const std::optional<Version> own = *c.own ? std::optional(v(c.own)) : std::optional<Version>();
    EXPECT_EQ(desktop_update_required(newest, own), c.applies);
  }
  // Without a newest manifest there is nothing to compare with.
  EXPECT_FALSE(desktop_update_required(std::nullopt, v("0.1.0")));
}

TEST(DesktopDownloadRow, WholeMebibytesRoundedDown) {
  constexpr std::uint64_t MiB = 1 << 20;
  // The "MB" shown are units of 2^20 bytes, and fractions are cut: 512 MiB less one byte reads
  // 511, so the full figure appears only once the last byte is there. An unknown total drops the
  // second half of the note, whereas a total of 0 is still shown.
  const struct {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    const char* note;
  } cases[] = {
      {0, 0, "已下 0 MB / 共 0 MB"},
      {MiB - 1, MiB, "已下 0 MB / 共 1 MB"},
      {MiB, 3 * MiB + 5, "已下 1 MB / 共 3 MB"},
      {3 * MiB + 5, 3 * MiB + 5, "已下 3 MB / 共 3 MB"},
      {512 * MiB - 1, 512 * MiB, "已下 511 MB / 共 512 MB"},
      {0, std::nullopt, "已下 0 MB"},
      {5 * MiB + MiB / 2, std::nullopt, "已下 5 MB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download_row(c.done, c.total), (Row{"↓", "OSTRIN", c.note})) << c.note;
}

class Startup : public test::ShellTest {
 protected:
  // Starts a run and waits for its end.
  void run() {
    // start returns while the run is still going on, so the wait is needed before anything is
    // checked. A failed assertion here leaves only this helper; the calling test continues with
    // its own checks.
    start(shell());
    ASSERT_TRUE(run_ended());
  }
  std::optional<ServiceRecord> service() { return shell().service(); }
  std::string service_url() {
    // Taken once, because the watcher can empty the holder at any moment between a check and a
    // second read.
    const auto record = service();
    return record ? std::string(record->page.buffer()) : std::string();
  }
  // The port kept for the next start, which differs from the running service's port after a
  // fallback.
  std::optional<std::uint16_t> saved_port() { return shell().state.load().port; }
  // Ends the service as a crash would, behind the shell's back.
  static void crash(const ServiceRecord& record) {
    // Killing by pid goes round the supervisor, so the watcher sees an end that nobody asked for.
    ASSERT_TRUE(test::kill_process(static_cast<int>(record.pid)));
  }
};

TEST_F(Startup, GivenCommandLineRunsOnlyTheService) {
  platform_.install("1.9.3");
  // With this set the run takes the command line as it stands and plans no installation, although
  // the "查新版本" status is still shown.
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
  // No port was saved, so the launch asked for 0, and the port the system gave is kept for later
  // starts.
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
  // The record joins version and home in one string. The second run below is expected to do no
  // setup again for the same pair.
  EXPECT_EQ(shell().state.load().setup_ok, "1.9.3 " + platform_.home().string());
  const auto first = service();
  ASSERT_TRUE(first);
  const std::string url = service_url();
  EXPECT_THAT(host_.navigations(), ElementsAre(url));
  EXPECT_EQ(saved_port(), first->page.port_number());

  // The service ends by itself: the startup page comes back with "重试".
  test::LogTail log;
  crash(*first);
  // The watcher works on its own thread of events, so its navigation has to be awaited. The log
  // line and the emptied holder are then checked without a further wait: both must come before the
  // navigation.
  ASSERT_TRUE(test::eventually([&] { return host_.navigations().size() == 2; }, 30s));
  EXPECT_THAT(host_.navigations(), ElementsAre(url, kSplashPage));
  EXPECT_THAT(test::unstamped(log.matching("serve.died")),
              ElementsAre(fmt::format("WARN ostrin::startup serve.died url={} code={}", url,
                                      test::killed_code())));
  EXPECT_EQ(service(), std::nullopt);
  // The return to the startup page loads it anew. A page attached now learns the state from its
  // first event, the snapshot, which must already carry the status and the problem.
  page = attach_page();
  const auto snapshot = nlohmann::json::parse(page->events().at(0));
  EXPECT_EQ(snapshot["status"], "服务停了");
  EXPECT_EQ(test::shown_problem(*page), Problem::with_retry("服务停了：点重试"));

  // "重试": nothing to install, the setup is done already, the saved port again.
  run();
  EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在打开", "查新版本", "正在启动"));
  const auto runs = platform_.log();
  // The fake's log covers both runs, so a count of one means that the second run did no setup. The
  // same reasoning applies to the install script's requests below.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "run setup --no-serve --no-input"), 1);
  EXPECT_EQ(runs.back(), serve_line(first->page.port_number()));
  EXPECT_EQ(count_starting(server_.log(),
                           fmt::format("GET /1.9.3/install.{} ", install_script_extension())),
            1u);
  // The third address equals the first only because the saved port was free again and was reused.
  EXPECT_THAT(host_.navigations(), ElementsAre(url, kSplashPage, url));
  EXPECT_EQ(saved_port(), first->page.port_number());
}

TEST_F(Startup, BasePathIsReadOnceAndServesEveryRun) {
  platform_.install("1.9.3");
  config_.from_source = true;
  // This call has to come before PATH is replaced, since it is the one that reads the real value.
  // Later calls and the run itself must then use the kept copy.
  const auto first = shell().base_path();
  ASSERT_TRUE(first);
  // The fake starts through "/usr/bin/env python3": with this PATH re-read it would not.
  test::ScopedEnv elsewhere("PATH", "/nowhere");
  EXPECT_EQ(shell().base_path(), first);
  run();
  EXPECT_TRUE(service());
  EXPECT_THAT(platform_.log(), ElementsAre(serve_line(0)));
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
  // The first launch fails on the occupied port and the second asks for port 0. There is one
  // fallback and no further attempt.
  EXPECT_THAT(platform_.log(), ElementsAre(serve_line(taken.port()), serve_line(0)));
  const auto record = service();
  ASSERT_TRUE(record);
  EXPECT_NE(record->page.port_number(), taken.port());
  EXPECT_THAT(host_.navigations(), ElementsAre(service_url()));
  // The fallback's port is not saved, so the next start tries the preferred port again. Compare a
  // start with nothing saved, which does keep the port it was given.
  EXPECT_EQ(saved_port(), taken.port());
}

TEST_F(Startup, StartsDuringARunAreIgnored) {
  platform_.install("1.9.3");
  config_.from_source = true;
  platform_.configure({{"serve", {{"delay", 1}}}});  // the run lasts a second at least
  const auto page = attach_page();
  start(shell());
  {
    // The threads are joined at the end of this block, so the four extra calls have returned
    // before the checks. The one-second delay keeps the first run going meanwhile, which is why
    // starting must still be true.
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
  // The problem is built in layers: the run's own prefix, then the launch error's text, which ends
  // in the system's wording for a missing program.
  EXPECT_EQ(test::shown_problem(*page),
            Problem::with_retry("服务没起来：服务起不来：" +
                                test::missing_program_text(platform_.cli())));
  EXPECT_TRUE(shell().splash.retry_offered());
  EXPECT_THAT(host_.navigations(), IsEmpty());

  // The same shell is used again, so this run is accepted only if the failed one cleared its
  // starting flag.
  platform_.install("1.9.3");
  run();
  EXPECT_TRUE(service());
  EXPECT_THAT(host_.navigations(), ElementsAre(service_url()));

  // No run while the shell is exiting.
  shell().exiting.store(true);
  page = attach_page();
  // The refusal happens within the call: the flag and the page are checked at once, with no wait.
  start(shell());
  EXPECT_FALSE(shell().starting.load());
  EXPECT_EQ(page->events().size(), 1u);  // the snapshot of the attach only
}

TEST_F(Startup, ProblemOfARunIsDroppedWhileExiting) {
  config_.from_source = true;  // the launch fails
  // Manifest and signature are both slowed, which holds the run in its check long enough for
  // exiting to be set halfway.
  for (const char* file : {"/platform.json", "/platform.json.sig"})
    server_.set_rule(file, test::DistServer::Rule::delayed(1500ms));  // a slow check
  const auto page = attach_page();
  start(shell());
  ASSERT_TRUE(test::eventually([&] { return test::shown_statuses(*page).size() == 2; },
                               30s));  // "查新版本"
  shell().exiting.store(true);
  ASSERT_TRUE(run_ended());
  // Exiting does not cut this run short, as it still reaches the launch. What is held back is the
  // outcome: no problem and no retry appear on a shell that is closing.
  EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在打开", "查新版本", "正在启动"));
  EXPECT_EQ(test::shown_problem(*page), std::nullopt);
  EXPECT_FALSE(shell().splash.retry_offered());
}

TEST_F(Startup, TooOldWebView2EndsTheRunWithoutRetry) {
  settings_.webview2_version = [] { return std::optional<std::string>("110.0.1587.57"); };
  platform_.install("1.9.3");
  // A startable Platform is in place, so the gate alone can be what ends this run.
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
  // Set before the crash; otherwise the watcher could wake first and rightly report the death.
  shell().exiting.store(true);
  test::LogTail log;
  crash(*record);
  // The watcher empties the holder, then sees the shell exiting.
  ASSERT_TRUE(test::eventually([&] { return !service(); }, 30s));
  // The absence of an action cannot be awaited, so a fixed pause has to stand in for it.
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
  // The older service is left running on the saved port, so this run goes through the busy-port
  // fallback and two services are alive at once.
  run();  // the saved port is the older service's: the newer one gets another
  const auto newer = service();
  ASSERT_TRUE(newer);
  // The checks below tell the services apart by address alone, so equal addresses would make them
  // meaningless.
  ASSERT_NE(newer->page.buffer(), older->page.buffer());
  const std::string older_url(older->page.buffer()), newer_url(newer->page.buffer());

  test::LogTail log;
  crash(*older);
  rt_.block_on(shell().supervisor->wait(older->child));
  std::this_thread::sleep_for(300ms);  // the older watcher has woken by now
  EXPECT_THAT(log.matching("serve.died"), IsEmpty());
  // The older watcher must also leave the holder alone. Emptying it without comparing would lose
  // the newer service, which is still running.
  EXPECT_EQ(service_url(), newer_url);
  EXPECT_THAT(host_.navigations(), ElementsAre(older_url, newer_url));

  // The newer service's own watcher still acts.
  crash(*newer);
  ASSERT_TRUE(test::eventually([&] { return host_.navigations().size() == 3; }, 30s));
  EXPECT_THAT(host_.navigations(), ElementsAre(older_url, newer_url, kSplashPage));
  EXPECT_THAT(test::unstamped(log.matching("serve.died")),
              ElementsAre(fmt::format("WARN ostrin::startup serve.died url={} code={}", newer_url,
                                      test::killed_code())));
}

// The shell's own updates around a run: an installed shell in the versions layout, its feed and
// packages on the local distribution, restarts recorded instead of made.
class StartupUpdates : public Startup {
 protected:
  StartupUpdates() {
    // The settings are computed once, here, and each call returns a copy of them. install_ is
    // declared further down but is already built, since members are initialised before the
    // constructor's body runs.
    settings_.updater_settings = [settings = install_.settings(server_, key_)] { return settings; };
    // The callback shares ownership of the record instead of pointing into the fixture, so it
    // stays valid however long the shell keeps the callback. The mutex allows calls from a thread
    // other than the test's.
    settings_.restart = [restarts = restarts_](const std::filesystem::path& executable) {
      std::lock_guard lock(restarts->mutex);
      restarts->executables.push_back(executable);
    };
  }
  std::vector<std::filesystem::path> restarts() const {
    std::lock_guard lock(restarts_->mutex);
    return restarts_->executables;
  }
  std::size_t feed_requests() const {
    // The space after the path closes the match, so that a longer path with the same beginning is
    // not counted.
    return count_starting(server_.log(), fmt::format("GET /{} ", test::kFeedPath));
  }
  // Whether the questions reach `count`, answers delivered meanwhile.
  bool asked(std::size_t count) {
    return test::eventually(
        [&] {
          // Posted work is run before each count, on the test's own thread; a question or answer
          // waiting in that queue would otherwise stay undelivered.
          host_.run_posted();
          return host_.questions().size() >= count;
        },
        30s);
  }

  test::ShellInstall install_{"0.9.0"};
  struct Restarts {
    std::mutex mutex;
    std::vector<std::filesystem::path> executables;
  };
  std::shared_ptr<Restarts> restarts_ = std::make_shared<Restarts>();
};

TEST_F(StartupUpdates, RequiredUpdateDownloadsWithRowsInstallsAndRestarts) {
  const struct {
    const char* name;
    bool announced;  // with a Content-Length
  } cases[] = {{"announced", true}, {"unannounced", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules and requests from the previous case must go first, as an unannounced rule or an old
    // request would blur the next one.
    server_.reset();
    // Back to 0.9.0 after the last case's install.
    install_.set_current("0.9.0");
    config_.version = "0.9.0";  // below the manifest's min_desktop 1.0.0
    test::publish_release(server_, key_, "1.9.3", test::install_script("1.9.3"), true);
    test::publish_shell_release(server_, key_, "1.0.0");
    if (!c.announced)
      server_.set_rule("/packages/1.0.0.tar.gz", test::DistServer::Rule::unannounced());
    const auto page = attach_page();
    test::LogTail log;
    run();
    EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在打开", "查新版本", "先更新桌面 App"));
    // Each row the page saw is the download's, the last one (sent merged, a moment later) its
    // end.
    const Row done{"✓", "OSTRIN", "1.0.0，下载完成"};
    std::vector<Row> rows;
    // The final row may arrive after the run has ended, so it is polled for. The rows are
    // collected afresh each time, and the last set is what the checks below use.
    ASSERT_TRUE(test::eventually(
        [&] {
          rows = shown_rows(*page);
          return !rows.empty() && rows.back() == done;
        },
        5s));
    ASSERT_FALSE(rows.empty());
    // Writing i + 1 < size leaves out the final row without subtracting from an unsigned size. The
    // others show a total exactly when the server announced a length.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
      EXPECT_EQ(rows[i].mark, "↓");
      EXPECT_EQ(rows[i].note.find(" / 共 ") != std::string::npos, c.announced) << rows[i].note;
    }
    // The page received several rows, but the splash keeps one: rows with the same label replace
    // each other.
    EXPECT_EQ(shell().splash.rows(), std::vector<Row>{rows.back()});
    EXPECT_THAT(test::unstamped(log.matching("ostrin::update")),
                ElementsAre("INFO ostrin::update update.install version=1.0.0"));
    EXPECT_THAT(log.matching("required_failed"), IsEmpty());
    // The new version is on trial, and the recorded restart names the executable inside that same
    // directory.
    EXPECT_EQ(install_.trial(), "versions/1.0.0");
    EXPECT_THAT(restarts(), ElementsAre(install_.root() / "versions/1.0.0/ostrin"));
    // The run stops for the restart: no Platform step, no problem, no offer.
    EXPECT_THAT(platform_.log(), IsEmpty());
    EXPECT_EQ(test::shown_problem(*page), std::nullopt);
    EXPECT_TRUE(shell().exiting.load());
    EXPECT_THAT(host_.questions(), IsEmpty());
    // A required update leaves the supervisor closed, the shell exiting and one restart recorded.
    // All three are undone here, or the second case could not run and would count two restarts.
    shell().supervisor->reopen();  // as a fresh shell for the next case
    shell().exiting.store(false);
    restarts_->executables.clear();
  }
}

TEST_F(StartupUpdates, FailedRequiredUpdateGoesOnWithoutTheNewestManifest) {
  config_.version = "0.9.0";
  // Each case breaks a different stage: a feed offering only the version already running, a
  // package that answers 404, a signature naming 1.0.1 for package 1.0.0, and a package without
  // "ostrin-job". All must end in the same problem on the page.
  const struct {
    const char* name;
    std::function<void()> publish;
    std::string reason;  // its start
  } cases[] = {
      {"none offered", [&] { test::publish_shell_release(server_, key_, "0.9.0"); },
       "没有可用的新版"},
      {"package missing",
       [&] {
         test::publish_shell_release(server_, key_, "1.0.0");
         server_.set_rule("/packages/1.0.0.tar.gz", test::DistServer::Rule::answer(404));
       },
       server_.url("packages/1.0.0.tar.gz") + ": HTTP status 404"},
      {"signed for another version",
       [&] {
         test::publish_shell_release(server_, key_, "1.0.0", {"ostrin", "ostrin-job"},
                                     "version:1.0.1");
       },
       "the signature is for version 1.0.1, not 1.0.0"},
      {"install refused",
       [&] { test::publish_shell_release(server_, key_, "1.0.0", {"ostrin"}, "version:1.0.0"); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    test::publish_release(server_, key_, "1.9.3", test::install_script("1.9.3"), true);
    // Runs after the reset, which would otherwise wipe what it publishes and the rule it sets.
    c.publish();
    const auto page = attach_page();
    test::LogTail log;
    run();
    EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在打开", "查新版本", "先更新桌面 App"));
    const auto failed = test::unstamped(log.matching("update.required_failed"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], testing::StartsWith(
                               "WARN ostrin::startup update.required_failed reason=" + c.reason));
    // Without the newest manifest and no Platform installed there is nothing to run.
    EXPECT_EQ(test::shown_problem(*page),
              Problem::with_retry("桌面 App 要先更新到新版，更新没装上：连上网再点重试"));
    // The newest manifest demands a newer shell, so this one must not fetch anything of 1.9.3 once
    // its own update has failed.
    EXPECT_EQ(count_starting(server_.log(), "GET /1.9.3/"), 0u);
    EXPECT_FALSE(shell().exiting.load());
    EXPECT_EQ(install_.current(), "versions/0.9.0");
    EXPECT_THAT(restarts(), IsEmpty());
  }
}

// A shell the system's package manager installed, whose newest Platform needs a newer one.
class PackageManagerShell : public StartupUpdates {
 protected:
  PackageManagerShell() {
    config_.version = "0.9.0";  // below the manifest's min_desktop 1.0.0
    auto foreign = install_.settings(server_, key_);
    // Only the executable differs from an ordinary install. Feed and package are both available,
    // so where the shell came from is the sole reason to refuse the update.
    foreign.executable = test::kForeignExecutable;
    settings_.updater_settings = [foreign] { return foreign; };
    test::publish_release(server_, key_, "1.9.3", test::install_script("1.9.3"), true);
    test::publish_shell_release(server_, key_, "1.0.0");
  }
  // What the run logged of the update, fetched for it and asked.
  void expect_no_update_attempted(const test::LogTail& log) {
    EXPECT_THAT(test::unstamped(log.matching("update.")),
                ElementsAre(std::string("WARN ostrin::startup update.required_failed reason=") +
                            test::kForeignReason));
    // The refusal comes before the network is used: neither the feed nor a package is requested.
    EXPECT_EQ(feed_requests(), 0u);
    EXPECT_EQ(count_starting(server_.log(), "GET /packages/"), 0u);
    EXPECT_THAT(host_.questions(), IsEmpty());
    EXPECT_THAT(restarts(), IsEmpty());
  }
  const std::string text_ =
      "这个桌面 App 是系统的软件包管理器装的，不能自己更新：请用软件包管理器把它更新到 1.0.0 "
      "或更新的版本，再重新打开";
};

TEST_F(PackageManagerShell, WithoutAPlatformToRunTheRunEndsTellingToUpdateThroughIt) {
  const auto page = attach_page();
  test::LogTail log;
  run();
  // The same text is sent twice, as a row and as the problem that ends the run.
  EXPECT_THAT(shown_rows(*page), ElementsAre(Row{"!", "OSTRIN", text_}));
  // No "重试": it would run this same old version again.
  EXPECT_EQ(test::shown_problem(*page), (Problem{text_, false, false}));
  EXPECT_FALSE(service());
  expect_no_update_attempted(log);
}

TEST_F(PackageManagerShell, WithTheInstalledPlatformTheRunGoesOnAfterTellingIt) {
  config_.from_source = true;
  // The installed 1.9.0 is older than the published 1.9.3, yet it can run: the shell tells the
  // user about the update and then starts what is there.
  platform_.install("1.9.0");
  const auto page = attach_page();
  test::LogTail log;
  run();
  ASSERT_TRUE(service());
  EXPECT_THAT(shown_rows(*page), testing::Contains(Row{"!", "OSTRIN", text_}));
  EXPECT_EQ(test::shown_problem(*page), std::nullopt);
  expect_no_update_attempted(log);
}

TEST_F(StartupUpdates, NoOfferAfterARunThatAttemptedARequiredUpdate) {
  config_.version = "0.9.0";
  config_.from_source = true;
  platform_.install("1.9.0");
  test::publish_release(server_, key_, "1.9.3", test::install_script("1.9.3"), true);
  test::publish_shell_release(server_, key_, "1.0.0");
  // The required update fails at its download, and the run goes on with the installed 1.9.0. It
  // thus succeeds, which would normally be followed by an offer.
  server_.set_rule("/packages/1.0.0.tar.gz", test::DistServer::Rule::answer(404));
  run();
  ASSERT_TRUE(service());
  EXPECT_EQ(feed_requests(), 1u);  // the required update's check
  // Passes only if no second feed request arrives in the whole half second, so this check takes
  // its full time on success.
  EXPECT_FALSE(test::eventually([&] { return feed_requests() > 1; }, 500ms));
  EXPECT_THAT(host_.questions(), IsEmpty());
}

TEST_F(StartupUpdates, DeclinedOfferIsAskedAgainAfterTheNextSuccessfulRun) {
  config_.version = "0.9.0";
  config_.from_source = true;
  platform_.install("1.9.3");
  test::publish_shell_release(server_, key_, "0.9.1");
  // Queued before the run, because the question may be asked as soon as the service is up. Answers
  // are counted from 0, so 1 picks the second button.
  host_.answer_next(1);  // "以后再说"
  run();
  const auto first = service();
  ASSERT_TRUE(first);
  ASSERT_TRUE(asked(1));
  EXPECT_EQ(host_.questions().back().text, "桌面 App 有新版本 0.9.1：现在更新？");
  EXPECT_THAT(host_.questions().back().buttons, ElementsAre("现在更新", "以后再说"));

  // The service dies; "重试" runs again and the question comes again.
  crash(*first);
  // Both effects of the death are awaited before the next run. Starting earlier could leave the
  // old watcher at work on the splash during the new run.
  ASSERT_TRUE(test::eventually([&] { return !service(); }, 30s));
  ASSERT_TRUE(test::eventually([&] { return shell().splash.retry_offered(); }, 30s));
  run();
  ASSERT_TRUE(service());
  // The count covers the whole test, so 2 means one new question after the second run.
  ASSERT_TRUE(asked(2));
  EXPECT_EQ(host_.questions().back().text, "桌面 App 有新版本 0.9.1：现在更新？");
  // One feed check for each run: the declined offer is neither remembered as final nor asked again
  // from a stored answer.
  EXPECT_EQ(feed_requests(), 2u);
  EXPECT_THAT(count_starting(server_.log(), "GET /packages/"), 0u);
  EXPECT_EQ(install_.current(), "versions/0.9.0");
}

}  // namespace
}  // namespace ostrin
