// The shell's own update offer through a headless shell: a feed and packages on the local
// HTTPS distribution signed by the real minisign, an installed 1.9.0 in a versions layout, a
// service whose "/health" a loopback server answers, dialogs the fake host answers.
#include "update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quit.h"
#include "shell.h"
#include "startup.h"
#include "support/shell_fixture.h"
#include "support/shell_release.h"
#include "support/support.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kSplashPage;
using testing::ElementsAre;
using testing::IsEmpty;

// The flag is set after offer_update has returned, so a true value means the whole offer is over.
// It is shared because a test that stops waiting drops its copy while the coroutine may still run.
Task<> update_then_flag(Shell& shell, std::shared_ptr<std::atomic<bool>> done) {
  co_await offer_update(shell);
  done->store(true);
}

class Update : public test::ServiceShellTest {
 protected:
  // The members these functions capture are built before this body runs. Settings are copied out
  // on each call, so a test that changes `updater_` between runs changes what the next run sees.
  Update() {
    // Shared: a task may ask for the settings after the test.
    settings_.updater_settings = [updater = updater_] { return *updater; };
    // Records the path instead of replacing the process, so a test can look at the state the shell
    // leaves behind. The lock lets the call come from another thread than the test's.
    settings_.restart = [restarts = restarts_](const fs::path& executable) {
      std::lock_guard lock(restarts->mutex);
      restarts->executables.push_back(executable);
    };
    // Kept short for the test with a running turn, which waits for three more requests to the
    // service.
    settings_.turns_interval = 50ms;
  }

  // A null `key` signs with `key_`, the key the updater settings are made with; another key gives
  // a signature those settings must reject.
  void publish(const std::string& version, const std::vector<std::string>& files,
               const std::string& comment, const test::MinisignKey* key = nullptr) {
    test::publish_shell_release(server_, key ? *key : key_, version, files, comment);
  }
  void publish_good(const std::string& version = "1.9.1") {
    test::publish_shell_release(server_, key_, version);
  }

  // Starts the update task; done() tells when it ended.
  std::shared_ptr<std::atomic<bool>> spawn_task() {
    // Returns at once. A task that waits for a dialog's answer goes on only while the caller runs
    // posted work, so follow this with until().
    auto done = std::make_shared<std::atomic<bool>>(false);
    rt_.spawn("test", update_then_flag(shell(), done));
    return done;
  }
  // Runs the update task to its end, delivering dialog answers; whether it ended in time.
  bool updated(std::chrono::milliseconds limit = 60s) {
    const auto done = spawn_task();
    return until([&] { return done->load(); }, limit);
  }
  // Plays the user-interface thread: each poll first runs what was posted to the fake host, then
  // tests the condition. With a plain wait nobody would deliver the dialog answers. False means
  // the limit passed.
  bool until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    return test::eventually(
        [&] {
          host_.run_posted();
          return condition();
        },
        limit);
  }

  std::vector<fs::path> restarts() const {
    std::lock_guard lock(restarts_->mutex);
    return restarts_->executables;
  }
  std::string current() const { return install_.current(); }
  // Matches the start of the request line, so requests for the feed do not count. An empty result
  // shows that no package was asked for since the server was last reset.
  std::vector<std::string> package_requests() const {
    std::vector<std::string> found;
    for (const auto& line : server_.log())
      if (line.starts_with("GET /packages/")) found.push_back(line);
    return found;
  }
  // At least one question must have been asked, as back() on an empty list is undefined.
  test::FakeHost::Question last_question() const { return host_.questions().back(); }

  // Must stay declared before `updater_`, whose initializer calls `install_`; members are built in
  // the order of their declaration.
  test::ShellInstall install_{"1.9.0"};
  std::shared_ptr<updater::Settings> updater_ =
      std::make_shared<updater::Settings>(install_.settings(server_, key_));
  struct Restarts {
    std::mutex mutex;
    std::vector<fs::path> executables;
  };
  std::shared_ptr<Restarts> restarts_ = std::make_shared<Restarts>();
};

// A newer release is published, yet the server's log stays empty: the task stops before the
// request, not at the comparison of versions.
TEST_F(Update, UnversionedShellNeverAsksTheFeed) {
  config_.version = "0.0.0";
  publish_good();
  test::LogTail log;
  ASSERT_TRUE(updated());
  EXPECT_THAT(server_.log(), IsEmpty());
  EXPECT_THAT(host_.questions(), IsEmpty());
  EXPECT_THAT(log.matching("ostrin::update"), IsEmpty());
}

TEST_F(Update, SameVersionAsksNothing) {
  config_.version = "1.9.1";
  publish_good("1.9.1");
  test::LogTail log;
  ASSERT_TRUE(updated());
  // The limit is 0 ms because the task has ended, so its request must already be in the log.
  EXPECT_TRUE(server_.wait_for_log(fmt::format("GET /{} ua=OSTRIN/1.9.1", test::kFeedPath), 0ms));
  EXPECT_THAT(host_.questions(), IsEmpty());
  EXPECT_THAT(log.matching("ostrin::update"), IsEmpty());
}

// The order of the cases matters: the first uses up the single "unavailable" line, so the second
// expects none from its two runs. A failed check has no such limit and is logged on both runs.
TEST_F(Update, CheckFailuresAreOnlyLogged) {
  const std::string feed_missing = server_.url(test::kFeedPath) + ": HTTP status 404";
  // Each case runs the task twice, as two successful starts of one process would.
  const struct {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> logged;
    bool asks_feed;
  } cases[] = {
      // Installed by the package manager: no updater by design, said once.
      {"files not ours",
       [&] { updater_->executable = test::kForeignExecutable; },
       {std::string("INFO ostrin::update update.unavailable reason=") + test::kForeignReason},
       false},
      {"files not ours, again in the same process",
       [&] { updater_->executable = test::kForeignExecutable; },
       {},
       false},
      {"feed missing",
       [&] {
         server_.set_rule(std::string("/") + test::kFeedPath, test::DistServer::Rule::answer(404));
       },
       {"WARN ostrin::update update.check_failed reason=" + feed_missing,
        "WARN ostrin::update update.check_failed reason=" + feed_missing},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the rule and the log of the case before; otherwise its 404 or its requests would count
    // for this one.
    server_.reset();
    // Puts back the one field of `updater_` that the cases change.
    updater_->executable = install_.settings(server_, key_).executable;
    publish_good();
    c.setup();
    test::LogTail log;
    ASSERT_TRUE(updated());
    ASSERT_TRUE(updated());
    EXPECT_EQ(test::unstamped(log.matching("ostrin::update")), c.logged);
    EXPECT_EQ(server_.log().empty(), !c.asks_feed);
    EXPECT_THAT(host_.questions(), IsEmpty());
  }
}

TEST_F(Update, DeclinedOfferIsDroppedAndComesBackNextTime) {
  serve_health();
  publish_good();
  // Answers are button indexes counted from 0, so 1 picks the second of the two buttons checked
  // below.
  host_.answer_next(1);  // "以后再说"
  test::LogTail log;
  ASSERT_TRUE(updated());
  ASSERT_EQ(host_.questions().size(), 1u);
  EXPECT_EQ(last_question().title, "OSTRIN");
  EXPECT_EQ(last_question().text, "桌面 App 有新版本 1.9.1：现在更新？");
  EXPECT_THAT(last_question().buttons, ElementsAre("现在更新", "以后再说"));
  EXPECT_THAT(test::unstamped(log.matching("ostrin::update")),
              ElementsAre("INFO ostrin::update update.available version=1.9.1"));
  // No request for the package means that the download waits for the user's consent.
  EXPECT_THAT(package_requests(), IsEmpty());
  EXPECT_TRUE(shell().service());
  EXPECT_FALSE(shell().exiting.load());

  // Closing the question declines too; each run of the task asks again.
  ASSERT_TRUE(updated());
  EXPECT_EQ(host_.questions().size(), 2u);
  EXPECT_THAT(package_requests(), IsEmpty());
  EXPECT_THAT(restarts(), IsEmpty());
  EXPECT_EQ(current(), "versions/1.9.0");
}

// A package that fails to download or verify: what the user is told and the start of the
// logged error.
struct FailedDownload {
  const char* name;
  std::function<void()> publish;
  std::string told;
  // Only a prefix, matched with StartsWith, so a case can leave out details such as key ids or
  // byte counts.
  std::string error;
};

// Runs one shell through a list of bad packages. Each case must leave the service running and
// `current` on 1.9.0, which is also why the next case can use the same shell.
class FailedDownloads : public Update {
 protected:
  // A well-signed package whose body is cut short on the way.
  std::function<void()> cut(test::DistServer::Cut shape) {
    // The work is put off until the case runs: expect_left_running resets the server before each
    // case, so a rule set while the list is built would be lost.
    return [this, shape] {
      publish_good();
      server_.set_rule("/packages/1.9.1.tar.gz", test::DistServer::Rule::cut_short(shape));
    };
  }
  // Stops before the byte count, which depends on the cut; updater_test.cpp checks the full text.
  std::string interrupted() const {
    return server_.url("packages/1.9.1.tar.gz") + ": the transfer was interrupted after ";
  }
  void expect_left_running(const std::vector<FailedDownload>& cases) {
    // Started once for the whole list, since a failed download must not stop it.
    serve_health();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      server_.reset();
      c.publish();
      // One answer is queued, for the offer. The notice about the failure gets none, and the task
      // must end all the same.
      host_.answer_next(0);  // "现在更新"
      test::LogTail log;
      ASSERT_TRUE(updated());
      EXPECT_EQ(last_question().title, "OSTRIN");
      EXPECT_EQ(last_question().text, c.told);
      EXPECT_THAT(last_question().buttons, ElementsAre("好"));
      const auto failed = test::unstamped(log.matching("update.download_failed"));
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_THAT(failed[0], testing::StartsWith(
                                 "WARN ostrin::update update.download_failed error=" + c.error));
      // Exactly one request shows that the offer was accepted and that the failed download was not
      // tried again in the same run.
      EXPECT_EQ(package_requests().size(), 1u);
      // Nothing was stopped or installed.
      EXPECT_THAT(log.matching("shutdown."), IsEmpty());
      EXPECT_FALSE(test::marked_processes(marker_).empty());
      EXPECT_TRUE(shell().service());
      EXPECT_FALSE(shell().exiting.load());
      EXPECT_THAT(restarts(), IsEmpty());
      EXPECT_EQ(current(), "versions/1.9.0");
    }
  }
  // The user is told one of two things: this text when the package arrived but its signature does
  // not hold, the next one when the transfer itself failed.
  const std::string unverified_ = "新版的包与签名对不上，没有装，先照旧用这一版";
  const std::string unfinished_ = "新版没下载完，下次打开再更新";
};

TEST_F(FailedDownloads, PackageThatFailsToDownloadOrVerifyLeavesTheServiceRunning) {
  // Its signatures are well formed but made with a key the shell does not expect.
  test::MinisignKey other;
  // The trusted comment holds fields separated by a tab, and its version must equal the offered
  // one. A signature that states 1.9.2 is refused for an offer of 1.9.1 even though the key is
  // right.
  const std::string good = "timestamp:1765000000\tversion:1.9.1";
  const std::vector<std::string> files = {"ostrin", "ostrin-job"};
  expect_left_running({
      {"other key", [&] { publish("1.9.1", files, good, &other); }, unverified_,
       "the signature does not verify: "},
      {"other version", [&] { publish("1.9.1", files, "version:1.9.2"); }, unverified_,
       "the signature is for version 1.9.2, not 1.9.1"},
      {"no version", [&] { publish("1.9.1", files, "timestamp:1765000000"); }, unverified_,
       "the signature states no version"},
      {"not found",
       [&] {
         // The feed stays intact, so the offer is still made and the failure falls in the
         // download, not in the check.
         publish_good();
         server_.set_rule("/packages/1.9.1.tar.gz", test::DistServer::Rule::answer(404));
       },
       unfinished_, server_.url("packages/1.9.1.tar.gz") + ": HTTP status 404"},
      {"cut short of its length", cut(test::DistServer::Cut::ShortOfLength), unfinished_,
       interrupted()},
      {"cut before its body", cut(test::DistServer::Cut::NoBody), unfinished_, interrupted()},
  });
}

// A chunked body announces no total length, so a cut shows only by the missing end of the chunked
// coding. In the case without the last chunk the whole content has even arrived.
TEST_F(FailedDownloads, PackageCutShortInChunksLeavesTheServiceRunning) {
  expect_left_running({
      {"cut at a chunk boundary", cut(test::DistServer::Cut::AtChunkBoundary), unfinished_,
       interrupted()},
      {"cut before the last chunk", cut(test::DistServer::Cut::NoLastChunk), unfinished_,
       interrupted()},
      {"cut inside a chunk", cut(test::DistServer::Cut::InsideChunk), unfinished_, interrupted()},
  });
}

TEST_F(Update, AcceptedUpdateStopsTheServiceInstallsAndRestarts) {
  serve_health();
  publish_good();
  // Attached before the run so that the page is there to receive the status shown while the update
  // goes on.
  const auto page = attach_page();
  host_.answer_next(0);  // "现在更新"
  test::LogTail log;
  ASSERT_TRUE(updated());
  EXPECT_EQ(host_.questions().size(), 1u);  // no turn runs: no second question
  EXPECT_THAT(test::shown_statuses(*page), ElementsAre("正在更新桌面 App"));
  EXPECT_EQ(host_.navigations().back(), kSplashPage);
  EXPECT_THAT(test::unstamped(log.matching("ostrin::update")),
              ElementsAre("INFO ostrin::update update.available version=1.9.1",
                          "INFO ostrin::update update.install version=1.9.1"));
  EXPECT_THAT(test::unstamped(log.matching("shutdown.start")),
              ElementsAre("INFO ostrin::supervise shutdown.start children=1"));
  EXPECT_TRUE(test::wait_until_unmarked(marker_, 5s).empty());
  // The restart names the new version's own folder, because the `current` link still leads to the
  // old one.
  EXPECT_THAT(restarts(), ElementsAre(install_.root() / "versions/1.9.1/ostrin"));
  // On trial: a launch starts 1.9.0 until 1.9.1 has shown its window.
  EXPECT_EQ(current(), "versions/1.9.0");
  EXPECT_EQ(install_.trial(), "versions/1.9.1");
  EXPECT_EQ(test::run_tool({restarts().front().string()}), "1.9.1\n");
  EXPECT_TRUE(shell().exiting.load());
  // The supervisor stays closed for the restart.
  ChildSpec late{ProcessSpec{"/bin/true", {}, {}, scratch_.path()}, ChildKind::Version};
  auto spawned =
      rt_.block_on(shell().supervisor->spawn(late, [](ChildKind, Stream, const std::string&) {}));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), Supervisor::kClosedError);
  // A close request while restarting is swallowed.
  request_quit(shell());
  EXPECT_FALSE(shell().quit_asked.load());
}

TEST_F(Update, ReleaseThatNeverShowedItsWindowIsGivenUpAndNotOfferedAgain) {
  serve_health();
  publish_good();
  host_.answer_next(0);  // "现在更新"
  ASSERT_TRUE(updated());
  ASSERT_THAT(restarts(), ElementsAre(install_.root() / "versions/1.9.1/ostrin"));

  // 1.9.1 ended before its window: the next launch is 1.9.0 again, which gives it up.
  test::LogTail log;
  // Plays the next launch within the same shell: the settings still name the executable of 1.9.0
  // while 1.9.1 is on trial, and that means the trial failed.
  settle_update(shell());
  EXPECT_THAT(test::unstamped(log.matching("ostrin::update")),
              ElementsAre("WARN ostrin::update update.rolled_back version=1.9.1 running=1.9.0"));
  EXPECT_EQ(current(), "versions/1.9.0");
  EXPECT_FALSE(fs::exists(install_.root() / "versions/1.9.1"));
  // The feed still names 1.9.1, which is newer than the running version, so it is the remembered
  // failure that keeps the question away, not the comparison.
  ASSERT_TRUE(updated());
  EXPECT_EQ(host_.questions().size(), 1u) << "the same release was offered again";
  EXPECT_THAT(
      test::unstamped(log.matching("update.skipped")),
      ElementsAre("INFO ostrin::update update.skipped version=1.9.1 reason=given up before"));

  // Another release is offered.
  publish_good("1.9.2");
  // Giving up holds for one version: 1.9.1 stays refused while 1.9.2 is offered as usual.
  host_.answer_next(1);  // "以后再说"
  ASSERT_TRUE(updated());
  ASSERT_EQ(host_.questions().size(), 2u);
  EXPECT_EQ(last_question().text, "桌面 App 有新版本 1.9.2：现在更新？");
}

TEST_F(Update, RunningTurnIsWaitedForThenInstalledWithoutAskingAgain) {
  health_.answer({200, R"({"turns":1})", 0ms});
  serve_health();
  publish_good();
  host_.answer_next(0);  // "现在更新"
  // Both answers are queued ahead and used in the order of the questions: the offer first, then
  // the running turn.
  host_.answer_next(1);  // "等它回完"
  test::LogTail log;
  // Not updated(), which would block until the task ends; the test has to act while the task is
  // still waiting.
  const auto done = spawn_task();
  ASSERT_TRUE(until([&] { return host_.questions().size() == 2; }));
  EXPECT_EQ(last_question().text, "助理这一轮还没回完，退出会打断它");
  EXPECT_THAT(last_question().buttons, ElementsAre("仍然退出", "等它回完"));
  // It polls while the turn runs, and installs nothing meanwhile.
  const std::size_t asked = health_.requests().size();
  // Three requests beyond those already counted show repeated polling, not one late request.
  ASSERT_TRUE(until([&] { return health_.requests().size() >= asked + 3; }));
  EXPECT_FALSE(done->load());
  EXPECT_THAT(log.matching("update.install"), IsEmpty());
  EXPECT_EQ(current(), "versions/1.9.0");

  health_.answer({200, R"({"turns":0})", 0ms});
  ASSERT_TRUE(until([&] { return done->load(); }));
  // Still two: whoever chose to wait has already agreed to the install, so the end of the turn
  // starts it without a third question.
  EXPECT_EQ(host_.questions().size(), 2u);
  // Logged once, however often the service was polled.
  EXPECT_THAT(log.matching("quit.turns_running turns=1"), testing::SizeIs(1));
  EXPECT_THAT(restarts(), ElementsAre(install_.root() / "versions/1.9.1/ostrin"));
  EXPECT_EQ(install_.trial(), "versions/1.9.1");
}

TEST_F(Update, FailedInstallReopensAndStartsTheServiceAgain) {
  // Its service has another page than `health_`, and that is how the test tells a new startup run
  // from the old service.
  platform_.install("1.9.3");
  config_.from_source = true;
  serve_health();
  const struct {
    const char* name;
    std::vector<std::string> files;
    // Empty for the second case, where StartsWith then accepts any reason and just the failure
    // itself is checked.
    std::string reason;  // its start
    // Set where the install must be refused before it touches the disk; the other case makes no
    // claim about what is left there.
    bool nothing_written;
  } cases[] = {
      {"entry outside its folder",
       {"ostrin", "ostrin-job", "../evil"},
       "../evil: leaves the folder",
       true},
      {"no job helper", {"ostrin"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    publish("1.9.1", c.files, "version:1.9.1");
    // The host keeps the navigations of earlier cases, so this count is the index of the first one
    // this case causes: the splash page, followed later by the service's page.
    const std::size_t navigations = host_.navigations().size();
    host_.answer_next(0);  // "现在更新"
    test::LogTail log;
    ASSERT_TRUE(updated());
    EXPECT_EQ(last_question().text, "新版没装上，下次打开再更新");
    EXPECT_THAT(last_question().buttons, ElementsAre("好"));
    const auto failed = test::unstamped(log.matching("update.install_failed"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_THAT(failed[0], testing::StartsWith("WARN ostrin::update update.install_failed reason=" +
                                               c.reason));
    // Must be cleared after the failure, or a later close request would be swallowed as it is
    // during a restart.
    EXPECT_FALSE(shell().exiting.load());
    EXPECT_EQ(restarts().size(), 0u);
    EXPECT_EQ(current(), "versions/1.9.0");
    if (c.nothing_written) {
      EXPECT_THAT(install_.listing(),
                  ElementsAre("current", "versions", "versions/1.9.0", "versions/1.9.0/ostrin",
                              "versions/1.9.0/ostrin-job"));
    }
    // A new startup run shows the Platform's service.
    ASSERT_TRUE(run_ended());
    const auto service = shell().service();
    ASSERT_TRUE(service);
    EXPECT_NE(std::string(service->page.buffer()), health_.page());
    ASSERT_GE(host_.navigations().size(), navigations + 2);
    EXPECT_EQ(host_.navigations()[navigations], kSplashPage);
    EXPECT_EQ(host_.navigations().back(), service->page.buffer());
    // After that run the release is offered again (the question closed unanswered here).
    ASSERT_TRUE(until([&] { return last_question().text == offer_question("1.9.1"); }));
  }
  // A later close is guarded again: its guard quits (the service reports no turn).
  request_quit(shell());
  ASSERT_TRUE(until([&] { return !host_.exits().empty(); }));
  EXPECT_THAT(host_.exits(), ElementsAre(0));
}

// The shell as an installed update starts: 1.9.1 on trial, 1.9.0 `current` and `previous`.
class Trial : public Update {
 protected:
  // The executable must lie in the folder of the version on trial: that is what makes this shell a
  // trial. With the 1.9.0 path it would count as settled.
  Trial() {
    install_.put_on_trial("1.9.1");
    config_.version = "1.9.1";
    updater_->executable = install_.executable("1.9.1");
    settings_.trial_limit = 300ms;
    // Kept apart from `restarts_`, so a test can tell going back from the restart after an
    // install.
    settings_.roll_back = [roll_backs = roll_backs_](const fs::path& executable) {
      std::lock_guard lock(roll_backs->mutex);
      roll_backs->executables.push_back(executable);
    };
  }

  // Runs the trial's watch to its end, delivering what it asks of the user-interface thread.
  // `meanwhile` runs once the watch is under way.
  bool watched(const std::function<void()>& meanwhile = [] {}) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The shell and the flag are passed as parameters, not captured: the lambda object is gone
    // after this statement, while the coroutine keeps its parameters in its own frame.
    rt_.spawn("test", [](Shell& shell, std::shared_ptr<std::atomic<bool>> done) -> Task<> {
      co_await watch_trial(shell);
      done->store(true);
    }(shell(), done));
    meanwhile();
    return until([&] { return done->load(); });
  }
  std::vector<fs::path> roll_backs() const {
    std::lock_guard lock(roll_backs_->mutex);
    return roll_backs_->executables;
  }
  std::string given_up() const { return test::read_file(install_.root() / "given-up"); }

  std::shared_ptr<Restarts> roll_backs_ = std::make_shared<Restarts>();
};

TEST_F(Trial, WithoutAPageWithinTheLimitItGoesBackToCurrent) {
  serve_health();
  test::LogTail log;
  ASSERT_TRUE(watched());
  // The end of the watch is not taken as the end of the roll back, so this waits for it separately
  // and keeps running posted work.
  ASSERT_TRUE(until([&] { return !roll_backs().empty(); }));
  EXPECT_THAT(roll_backs(), ElementsAre(install_.launched()));
  EXPECT_THAT(test::unstamped(log.matching("ostrin::update")),
              ElementsAre("WARN ostrin::update update.trial_failed version=1.9.1 reason=no page "
                          "within 300 ms"));
  // Its children stopped before the restart, and no other run starts.
  EXPECT_TRUE(test::marked_processes(marker_).empty());
  EXPECT_TRUE(shell().exiting.load());
  EXPECT_EQ(given_up(), "1.9.1");
  // A page that comes late keeps nothing.
  confirm_update(shell());
  EXPECT_THAT(log.matching("update.confirmed"), IsEmpty());
  EXPECT_EQ(current(), "versions/1.9.0");
  // Going back uses the roll-back function, so the restart meant for a fresh install must not be
  // called as well.
  EXPECT_THAT(restarts(), IsEmpty());
}

TEST_F(Trial, APageShownInTimeKeepsIt) {
  serve_health();
  test::LogTail log;
  ASSERT_TRUE(watched([&] { confirm_update(shell()); }));
  // The limit passing after the page decides nothing.
  EXPECT_FALSE(give_up_trial(shell(), "no page within 300 ms"));
  EXPECT_THAT(test::unstamped(log.matching("ostrin::update")),
              ElementsAre("INFO ostrin::update update.confirmed version=1.9.1"));
  EXPECT_EQ(current(), "versions/1.9.1");
  EXPECT_THAT(roll_backs(), IsEmpty());
  EXPECT_FALSE(shell().exiting.load());
  EXPECT_TRUE(shell().service());
}

TEST_F(Trial, AWindowWithoutAViewGivesItUpAtOnceAndOnlyOnTrial) {
  // Far longer than the rest of the test should need, so the trial cannot be given up because the
  // limit passed.
  settings_.trial_limit = 60s;
  serve_health();
  test::LogTail log;
  // The version `current` names is on no trial: it keeps its empty window, and has no watch.
  updater_->executable = install_.executable("1.9.0");
  EXPECT_FALSE(give_up_trial(shell(), "the window has no view"));
  // Without a trial the watch has to end by itself instead of sitting out the 60 s.
  ASSERT_TRUE(watched());
  EXPECT_FALSE(shell().exiting.load());
  EXPECT_THAT(log.matching("ostrin::update"), IsEmpty());

  updater_->executable = install_.executable("1.9.1");
  // The version in `config_` was 1.9.1 for the first call too; just the executable differs, so the
  // executable decides whether there is a trial to give up.
  EXPECT_TRUE(give_up_trial(shell(), "the window has no view"));
  ASSERT_TRUE(until([&] { return !roll_backs().empty(); }));
  EXPECT_THAT(roll_backs(), ElementsAre(install_.launched()));
  EXPECT_THAT(test::unstamped(log.matching("ostrin::update")),
              ElementsAre("WARN ostrin::update update.trial_failed version=1.9.1 reason=the "
                          "window has no view"));
  EXPECT_TRUE(test::marked_processes(marker_).empty());
  EXPECT_EQ(given_up(), "1.9.1");
  EXPECT_EQ(current(), "versions/1.9.0");
}

}  // namespace
}  // namespace ostrin
