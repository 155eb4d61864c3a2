/*
 * Builds a headless shell for one test and reads back what its pages were shown. The constructor
 * prepares the environment and the configuration, shell() builds the shell from them on first use,
 * and TearDown ends it before checking for leftover processes. The page readers replay a page's
 * recorded JSON from the start, so they keep no state between calls.
 */
#include "support/shell_fixture.h"

#include <thread>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

namespace ostrin::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tried before the deadline, so a limit of zero still checks once and the
    // last sleep is always followed by a check.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> shown_statuses(const RecordedPage& page) {
  std::vector<std::string> texts;
  const auto events = page.events();
  // The first event is the snapshot of the moment the page attached.
  for (std::size_t i = 1; i < events.size(); ++i) {
    const auto event = nlohmann::json::parse(events[i]);
    if (event["kind"] == "snapshot") texts.push_back(event["status"]);
    if (event["kind"] == "status") texts.push_back(event["text"]);
  }
  return texts;
}

std::optional<Problem> shown_problem(const RecordedPage& page) {
  std::optional<Problem> shown;
  for (const auto& json : page.events()) {
    const auto event = nlohmann::json::parse(json);
    const nlohmann::json* problem = nullptr;
    if (event["kind"] == "problem") problem = &event["problem"];
    if (event["kind"] == "snapshot") problem = &event["problem"];
    if (problem == nullptr) continue;
    // A null problem withdraws the one before it: a problem and then a snapshot with null leaves
    // nothing, the reverse order leaves the problem.
    if (problem->is_null())
      shown.reset();
    else
      shown = Problem{(*problem)["text"], (*problem)["retry"], (*problem)["webview2"]};
  }
  return shown;
}

ShellTest::ShellTest() {
  server_.reset();
  EnvChanges inherited;
  platform_.add_to(inherited);
  inherited.set(marker_.name, marker_.value);
  // Declared before the shell and the runtime, env_ is destroyed after both, so the variables stay
  // set until their last task is gone.
  for (auto& [name, value] : inherited.settings)
    env_.push_back(std::make_unique<ScopedEnv>(name, value));

  config_.splash_url = boost::urls::url(boost::urls::parse_uri(kSplashPage).value());
  config_.log_folder = test_log_file().parent_path();
  config_.log_file = test_log_file();
  config_.home = platform_.home();
  config_.cli = platform_.cli();
  config_.scratch = scratch_.path();
  config_.dist = boost::urls::url(boost::urls::parse_absolute_uri(server_.base_url()).value());
  config_.data_folder = data_.path();
  config_.state_path = data_ / "shell.json";
  config_.version = "1.9.0";
  settings_.public_key = key_.public_key_base64();
}

Shell& ShellTest::shell() {
  // Changes to config_ or settings_ belong before the first call; later calls return the same
  // shell.
  if (!shell_) {
    shell_ = std::make_unique<Shell>(config_, host_, rt_, make_dist_client(config_.version).value(),
                                     make_local_client().value(),
                                     Supervisor::create(rt_, OSTRIN_JOB_HELPER), settings_);
    if (host_.window) shell_->navigation.first_page();  // the window loads its first page
  }
  return *shell_;
}

std::shared_ptr<RecordedPage> ShellTest::attach_page() {
  auto page = std::make_shared<RecordedPage>();
  shell().splash.attach(page);
  return page;
}

bool ShellTest::run_ended(std::chrono::milliseconds limit) {
  return eventually([this] { return !shell().starting.load(); }, limit);
}

void ShellTest::TearDown() {
  // Answers still posted (a test that failed with a question open) reach their tasks while the
  // runtime runs: dropped later, they would wake them on a runtime that is gone.
  host_.run_posted();
  // A test that never built a shell skips this, since run_ended() would build one through shell().
  if (shell_) {
    // Set before the shutdown, so code that sees its child end can already read that the shell is
    // exiting.
    shell_->exiting.store(true);
    rt_.block_on(shell_->supervisor->shutdown(std::chrono::seconds(5)));
    EXPECT_TRUE(run_ended(std::chrono::seconds(60)));
  }
  EXPECT_TRUE(wait_until_unmarked(marker_, std::chrono::seconds(5)).empty());
}

void ServiceShellTest::serve_health() {
  ChildSpec request{reading_child(scratch_.path()), ChildKind::Serve};
  auto child = rt_.block_on(
      shell().supervisor->spawn(std::move(request), [](ChildKind, Stream, const std::string&) {}));
  // A failed ASSERT returns from this method only: the calling test goes on with no service
  // stored.
  ASSERT_TRUE(child) << child.error();
  boost::urls::url page(boost::urls::parse_absolute_uri(health_.page()).value());
  shell().store_service(ServiceRecord{std::move(page), child->pid(), *child});
}

}  // namespace ostrin::test
