// The GTK host's main window with hooks of the test's own, on a virtual display: what a page
// on the embedded origin gets back from its commands and its channel, what a foreign page gets,
// what the window's page may show, and what the shell hears when the window can have no view.
#include "facility/gtk/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "support/health_server.h"
#include "support/support.h"

namespace ostrin::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;

// Reports every outcome through a command of its own.
constexpr std::string_view kPage = R"(<!doctype html><script>
const report = (what) => ostrin.invoke("report", { what });
const settle = (command) => ostrin.invoke(command).then(
    (value) => report(command + ":resolved:" + value),
    (error) => report(command + ":rejected:" + error.message));
settle("works").then(() => settle("refuses")).then(() => settle("throws"));
</script>)";

// Hands its channel to "listen" and reports every message it gets, in order.
constexpr std::string_view kChannelPage = R"(<!doctype html><script>
const channel = new ostrin.Channel();
let reported = Promise.resolve();
channel.onmessage = (json) => {
  reported = reported.then(() => ostrin.invoke("report", { what: json }));
};
ostrin.invoke("listen", { onEvent: channel });
</script>)";

// Sends command requests the page's API never makes and reports "status:text" of each, then
// what a command too large for the shell rejects with.
constexpr std::string_view kRawPage = R"(<!doctype html><script>
const big = "x".repeat(1 << 20);
const cases = [
  ["POST", "{"],
  ["POST", "[]"],
  ["POST", '{"args":{}}'],
  ["POST", '{"command":5}'],
  ["POST", JSON.stringify({ command: "report", args: { what: big } })],
  ["GET", null],
];
(async () => {
  for (const [method, body] of cases) {
    const response = await fetch("/.command", { method, body });
    await ostrin.invoke("report", { what: response.status + ":" + await response.text() });
  }
  await ostrin.invoke("report", { what: big }).catch(
      (error) => ostrin.invoke("report", { what: "invoke:" + error.message }));
})();
</script>)";

// A page of another origin that posts a command to the embedded origin, by a script and by a
// form.
constexpr std::string_view kForeignPage = R"(<!doctype html>
<form method="post" action="ostrin://localhost/.command" enctype="text/plain">
<input name='{"command":"report","args":{"what":"form"},"x":"' value='"}'></form><script>
fetch("ostrin://localhost/.command", { method: "POST", mode: "no-cors",
    body: '{"command":"report","args":{"what":"fetch"}}' }).finally(
    () => document.forms[0].submit());
</script>)";

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
    config_.assets = {{"index.html", "text/html; charset=utf-8", kPage}};
    config_.content_security_policy = "default-src 'self'; script-src 'unsafe-inline'";
    config_.background = config_.dark_background = "#F5F6F8";
    hooks_.command = [this](const std::string& name, const nlohmann::json& args,
                            const ChannelArgument& channel) -> std::expected<void, std::string> {
      if (name == "throws") throw std::runtime_error("the shell broke");
      if (name == "refuses") return std::unexpected(std::string("not now"));
      if (name == "report") reports_.push_back(args.value("what", std::string()));
      if (name == "listen") {
        ++listens_;
        sender_ = channel(args.value("onEvent", nlohmann::json()));
        if (!sender_) return std::unexpected(std::string("no channel"));
      }
      return {};
    };
  }

  std::unique_ptr<MainWindow> open(WindowHandlers handlers) {
    auto window = MainWindow::create(nullptr, config_, hooks_, *engine_, entry_,
                                     std::move(handlers), dir_ / "geometry.json");
    EXPECT_TRUE(window) << window.error();
    return window ? std::move(*window) : nullptr;
  }

  // Runs the loop until `done` or the limit.
  bool spin(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    return done();
  }

  static WindowHandlers allow_all() {
    WindowHandlers handlers;
    handlers.navigation = [](const std::string&, NavigationTarget) {
      return NavigationVerdict::Load;
    };
    handlers.window_page = [](const std::string&) { return true; };
    handlers.new_window = [](const std::string&) {};
    handlers.page_load = [](PageLoad, const std::string&) {};
    handlers.web_process_ended = [](const std::string&) {};
    return handlers;
  }

  test::TempDir dir_;
  BuiltInConfig config_;
  AppHooks hooks_;
  std::unique_ptr<EngineModule> engine_ = std::make_unique<EngineModule>(OSTRIN_ENGINE_MODULE_FILE);
  WindowEntry entry_{.page = "index.html",
                     .title = "host test",
                     .width = 960,
                     .height = 600,
                     .min_width = 960,
                     .min_height = 600};
  std::vector<std::string> reports_;
  int listens_ = 0;
  std::optional<PageSend> sender_;
};

TEST_F(MainWindowTest, ACommandThatFailsInTheShellRejectsThePagesPromise) {
  test::LogTail log;
  auto window = open(allow_all());
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin([&] { return reports_.size() >= 3; })) << reports_.size();
  EXPECT_THAT(reports_, ElementsAre("works:resolved:null", "refuses:rejected:not now",
                                    "throws:rejected:the command failed"));
  EXPECT_THAT(test::unstamped(log.matching("callback_failed")),
              ElementsAre("ERROR ostrin ui.callback_failed where=page-message "
                          "error=the shell broke"));
}

TEST_F(MainWindowTest, ChannelMessagesReachThePageIntactAndInOrder) {
  config_.assets = {{"index.html", "text/html; charset=utf-8", kChannelPage}};
  auto window = open(allow_all());
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin([&] { return sender_.has_value(); }));
  const std::vector<std::string> messages = {
      R"({"status":"plain"})",
      R"({"text":"\"quoted\" and 'single' and \\ and \n"})",
      "raw \"quotes\", a\nnewline, a \\ backslash and a tab\t",
      "</script><script>throw new Error(1)</script>",
      "line\u2028and paragraph\u2029separators",
      "\"); throw new Error(\"",
      "中文 and 😀",
      "",
      std::string(300 * 1024, 'x'),
  };
  for (const std::string& message : messages)
    ASSERT_TRUE((*sender_)(message));
  ASSERT_TRUE(spin([&] { return reports_.size() >= messages.size(); })) << reports_.size();
  EXPECT_EQ(reports_, messages);

  // The same page again: the earlier page's channel is gone, the new one's works.
  const PageSend earlier = *sender_;
  window->navigate("ostrin://localhost/index.html");
  ASSERT_TRUE(spin([&] { return listens_ == 2; }));
  EXPECT_EQ(earlier("{}"), std::unexpected(std::string("the page is gone")));
  reports_.clear();
  ASSERT_TRUE((*sender_)("again"));
  ASSERT_TRUE(spin([&] { return !reports_.empty(); }));
  EXPECT_THAT(reports_, ElementsAre("again"));
}

TEST_F(MainWindowTest, ThePagesCommandsAndMessagesStartNoJavaScriptCoreInTheShellsProcess) {
  // WebKit's library is mapped here; a JavaScriptCore context made here would read some 5 MB
  // more of it than WebKit's own use does (6.4 MB without one, 12 MB with one).
  config_.assets = {{"index.html", "text/html; charset=utf-8", kChannelPage}};
  auto window = open(allow_all());
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin([&] { return sender_.has_value(); }));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE((*sender_)(std::to_string(i)));
  ASSERT_TRUE(spin([&] { return reports_.size() >= 20; })) << reports_.size();
  EXPECT_LT(test::resident_kb(getpid(), "libjavascriptcoregtk"), 9000u);
}

TEST_F(MainWindowTest, CommandRequestsThePageAPINeverMakesAreRefusedWithTheirReason) {
  config_.assets = {{"index.html", "text/html; charset=utf-8", kRawPage}};
  test::LogTail log;
  auto window = open(allow_all());
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin([&] { return reports_.size() >= 7; })) << reports_.size();
  EXPECT_THAT(reports_, ElementsAre("400:not a command", "400:not a command", "400:not a command",
                                    "400:not a command", "413:the command is too large",
                                    "405:not a command", "invoke:the command is too large"));
  EXPECT_THAT(test::unstamped(log.matching("command.too_large")),
              ElementsAre("WARN ostrin::commands command.too_large limit=1048576",
                          "WARN ostrin::commands command.too_large limit=1048576"));
}

TEST_F(MainWindowTest, AForeignPagesPostedCommandIsRefusedAndNeverRuns) {
  test::HealthServer foreign;
  foreign.answer({.body = std::string(kForeignPage), .content_type = "text/html"});
  const std::string origin = foreign.page().substr(0, foreign.page().size() - 1);
  test::LogTail log;
  WindowHandlers handlers = allow_all();
  handlers.first_page = [&] { return foreign.page(); };
  auto window = open(std::move(handlers));
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin([&] { return log.matching("command.refused").size() >= 2; }))
      << testing::PrintToString(log.lines());
  // The script's request states no origin: the view's page names it (its scheme and host); the
  // form's states its own.
  const std::string refused = "WARN ostrin::commands command.refused origin=";
  EXPECT_THAT(test::unstamped(log.matching("command.refused")),
              ElementsAre(refused + "http://127.0.0.1", refused + origin));
  EXPECT_TRUE(reports_.empty());
}

TEST_F(MainWindowTest, TheWindowsPageShowsOnlyWhatTheShellLetsItShow) {
  // The first page is let through; its response is refused: nothing of it runs.
  WindowHandlers handlers = allow_all();
  std::vector<std::string> asked;
  handlers.window_page = [&asked](const std::string& url) {
    asked.push_back(url);
    return false;
  };
  auto window = open(std::move(handlers));
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin([&] { return !asked.empty(); }));
  EXPECT_FALSE(spin([&] { return !reports_.empty(); }, 1500ms));
  EXPECT_THAT(asked, ElementsAre("ostrin://localhost/index.html"));
}

TEST_F(MainWindowTest, WithoutTheEngineModuleTheWindowStaysAndSaysWhy) {
  // A module that is not there, and one that is no shared object.
  test::write_file(dir_ / "ostrin-web.so", "not a shared object\n");
  fs::permissions(dir_ / "ostrin-web.so", fs::perms(0755));
  for (const fs::path& module : {dir_ / "missing" / "ostrin-web.so", dir_ / "ostrin-web.so"}) {
    SCOPED_TRACE(module);
    test::LogTail log;
    engine_ = std::make_unique<EngineModule>(module);
    bool asked = false;
    std::vector<std::string> failures;
    WindowHandlers handlers = allow_all();
    handlers.first_page = [&asked] {
      asked = true;
      return std::string("ostrin://localhost/index.html");
    };
    handlers.view_failed = [&failures](const std::string& error) { failures.push_back(error); };
    auto window = open(std::move(handlers));
    ASSERT_TRUE(window);
    ASSERT_TRUE(spin([&] { return !failures.empty(); }));
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_THAT(failures[0], testing::HasSubstr(module.string()));
    EXPECT_THAT(test::unstamped(log.matching("window.view_failed")),
                ElementsAre("ERROR ostrin::window window.view_failed error=" + failures[0]));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->window())));
    EXPECT_FALSE(asked);                                // no view, no page
    window->navigate("ostrin://localhost/index.html");  // nothing to load it in: no crash
  }
}

}  // namespace
}  // namespace ostrin::gtk
