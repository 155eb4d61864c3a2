// The startup page's four commands through a headless shell.
#include "commands.h"

#include <gtest/gtest.h>

#include "support/shell_fixture.h"

namespace ostrin::test {
namespace {

using namespace std::chrono_literals;

// The page's side of its channels: what each one received.
struct PageChannels {
  // Indexed by channel number. An entry appears once its number is looked up, even if no message
  // follows, and lower numbers are filled in as empty entries.
  std::vector<std::vector<std::string>> received;

  // The host's lookup: {"ostrinChannel": n} is the page's channel n.
  ChannelArgument lookup() {
    // The lookup and the senders it returns keep a pointer to this object, so it must stay in
    // place while they are in use. A value without the key gives nullopt, not an exception.
    return [this](const nlohmann::json& value) -> std::optional<PageSend> {
      if (!value.is_object() || !value.contains("ostrinChannel")) return std::nullopt;
      const auto id = value["ostrinChannel"].get<std::size_t>();
      if (received.size() <= id) received.resize(id + 1);
      // Captures the number rather than a reference to the entry: a later lookup may resize the
      // outer vector and move its entries.
      return [this, id](std::string json) -> std::expected<void, std::string> {
        received[id].push_back(std::move(json));
        return {};
      };
    };
  }
};

// The doubled braces make nested objects, not arrays: channel(1) is
// {"onEvent":{"ostrinChannel":1}}.
nlohmann::json channel(int id) {
  return {{"onEvent", {{"ostrinChannel", id}}}};
}

class Commands : public ShellTest {
 protected:
  std::expected<void, std::string> run(const std::string& name,
                                       const nlohmann::json& args = nlohmann::json::object()) {
    return run_command(shell(), name, args, page_.lookup());
  }

  PageChannels page_;
  LogTail log_;
};

TEST_F(Commands, AttachNeedsThePagesChannel) {
  // In turn: no onEvent, an onEvent that is a string, a channel under the wrong key, and null
  // instead of an object.
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"onEvent", "x"}},
                           nlohmann::json{{"other", {{"ostrinChannel", 1}}}}, nlohmann::json()}) {
    EXPECT_FALSE(run("attach", args)) << args.dump();
  }
  // A refused attach leaves no log line, so counting these lines counts the attaches that went
  // through.
  EXPECT_TRUE(log_.matching("splash.attach").empty());
  EXPECT_FALSE(run("no_such_command"));
}

TEST_F(Commands, EachAttachGetsItsSnapshotAndTheLastOneTheEvents) {
  ASSERT_TRUE(run("attach", channel(1)));
  ASSERT_TRUE(run("attach", channel(2)));
  shell().splash.set_status("查新版本");
  // Looking up channels 1 and 2 makes three entries; entry 0 stays empty.
  ASSERT_EQ(page_.received.size(), 3u);
  // Still one message after the status change: the second attach took the events away from channel
  // 1.
  ASSERT_EQ(page_.received[1].size(), 1u);
  EXPECT_NE(page_.received[1][0].find(R"("kind":"snapshot")"), std::string::npos);
  ASSERT_EQ(page_.received[2].size(), 2u);
  EXPECT_NE(page_.received[2][0].find(R"("kind":"snapshot")"), std::string::npos);
  // Compared as exact text, so key order and the unescaped Chinese characters count too.
  EXPECT_EQ(page_.received[2][1], R"({"kind":"status","text":"查新版本"})");
  EXPECT_EQ(log_.matching("INFO ostrin::commands splash.attach").size(), 2u);
}

TEST_F(Commands, RetryStartsARunOnlyWhenTheProblemOffersIt) {
  ASSERT_TRUE(run("retry"));  // no problem
  // This problem offers no retry. The command still succeeds, but it must start nothing.
  shell().splash.set_problem(Problem{"WebView2 太旧", false, true});
  ASSERT_TRUE(run("retry"));
  EXPECT_FALSE(shell().starting.load());
  // Covers both retries so far, so the single line expected below can only come from the third.
  EXPECT_TRUE(log_.matching("splash.retry").empty());

  shell().splash.set_problem(Problem::with_retry("服务停了：点重试"));
  ASSERT_TRUE(run("retry"));
  EXPECT_EQ(log_.matching("INFO ostrin::commands splash.retry").size(), 1u);
  EXPECT_TRUE(run_ended());
  EXPECT_FALSE(log_.matching("ostrin::startup").empty());  // the run went on
}

TEST_F(Commands, OpenLogRevealsTheLogsThatExistInOrder) {
  const TempDir logs;
  config_.log_file = logs / "shell.log";
  const auto install_log = config_.home / "install.log";
  std::filesystem::create_directories(config_.home);
  struct Case {
    bool install, shell;
    std::vector<std::filesystem::path> revealed;
  };
  const std::vector<Case> cases = {
      {false, false, {}},
      {false, true, {config_.log_file}},
      {true, true, {install_log, config_.log_file}},
  };
  // The host's list grows over all the cases, so each one compares only what was added since. The
  // third starts at 1 and expects the two entries after it.
  std::size_t before = 0;
  for (const auto& c : cases) {
    // Clears what the previous case left; removing a file that is not there is no error.
    std::filesystem::remove(install_log);
    std::filesystem::remove(config_.log_file);
    if (c.install) write_file(install_log, "install\n");
    if (c.shell) write_file(config_.log_file, "shell\n");
    ASSERT_TRUE(run("open_log"));
    const auto revealed = host_.revealed();
    EXPECT_EQ(std::vector(revealed.begin() + static_cast<std::ptrdiff_t>(before), revealed.end()),
              c.revealed);
    before = revealed.size();
  }
  // A log that does not exist is skipped without a warning.
  EXPECT_TRUE(log_.matching("open_log_failed").empty());

  // The last case left both files in place, hence two failures below.
  host_.reveal_error = "no file manager";
  ASSERT_TRUE(run("open_log"));  // both still there: each failure logged, both tried
  EXPECT_TRUE(log_.matching("open_log_failed").empty());  // the answers come later
  host_.run_posted();
  EXPECT_EQ(unstamped(log_.matching("open_log_failed")),
            std::vector<std::string>(
                2, "WARN ostrin::commands splash.open_log_failed error=no file manager"));
}

TEST_F(Commands, OpenWebView2DownloadOpensTheLink) {
  ASSERT_TRUE(run("open_webview2_download"));
  EXPECT_EQ(host_.opened(),
            std::vector<std::string>{"https://go.microsoft.com/fwlink/p/?LinkId=2124703"});
  // The command succeeds even so, because the failure is only known once the posted answer runs.
  host_.open_error = "no browser";
  ASSERT_TRUE(run("open_webview2_download"));
  EXPECT_TRUE(log_.matching("open_webview2").empty());  // the answer comes later
  host_.run_posted();
  // One line for two opens: the successful one logs nothing.
  EXPECT_EQ(unstamped(log_.matching("open_webview2")),
            std::vector<std::string>{
                "WARN ostrin::commands splash.open_webview2_failed error=no browser"});
}

}  // namespace
}  // namespace ostrin::test
