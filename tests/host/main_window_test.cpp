// The GTK host's main window with hooks of the test's own, on a virtual display: what a page
// on the embedded origin gets back from its commands, what the window's page may show, and
// what the shell hears when the window can have no view.
#include "facility/gtk/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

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

class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display: run under xvfb-run";
    config_.assets = {{"index.html", "text/html; charset=utf-8", kPage}};
    config_.content_security_policy = "default-src 'self'; script-src 'unsafe-inline'";
    config_.background = config_.dark_background = "#F5F6F8";
    hooks_.command = [this](const std::string& name, const nlohmann::json& args,
                            const ChannelArgument&) -> std::expected<void, std::string> {
      if (name == "throws") throw std::runtime_error("the shell broke");
      if (name == "refuses") return std::unexpected(std::string("not now"));
      if (name == "report") reports_.push_back(args.value("what", std::string()));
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
  AppConfig config_;
  AppHooks hooks_;
  std::unique_ptr<EngineModule> engine_ = std::make_unique<EngineModule>(OSTRIN_ENGINE_MODULE_FILE);
  WindowEntry entry_{.label = "main",
                     .page = "index.html",
                     .title = "host test",
                     .width = 960,
                     .height = 600,
                     .min_width = 960,
                     .min_height = 600};
  std::vector<std::string> reports_;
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
