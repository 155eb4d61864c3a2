// The real shell with the fake Platform named by CIRRIX_DESKTOP_CLI: from launch to the
// service shown, the service's death and "重试", the close with turns running, and what a
// page of another origin in the same view can reach.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/shell_process.h"
#include "e2e/x_display.h"
#include "support/support.h"

namespace ostrin::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kShown = 60s;
constexpr auto kEnds = 30s;
constexpr std::uint32_t kPrimary = 0x2F4BC9;

class Service : public testing::Test {
 protected:
  Service() {
    std::filesystem::copy_file(
        std::filesystem::path(OSTRIN_TEST_SOURCE_DIR) / "fixtures" / "fake_cirrix.py", cli());
    configure(nlohmann::json::object());
  }

  std::filesystem::path cli() const { return dir_ / "cirrix"; }
  std::filesystem::path platform_log() const { return dir_ / "platform.log"; }
  std::filesystem::path log() const { return shell_log(dir_.path()); }
  void configure(const nlohmann::json& config) { write_file(dir_ / "config.json", config.dump()); }

  std::unique_ptr<ShellProcess> launch() {
    return std::make_unique<ShellProcess>(
        dir_.path(), std::vector<std::string>{
                         "CIRRIX_DESKTOP_CLI=" + cli().string(),
                         "FAKE_CIRRIX_CONFIG=" + (dir_ / "config.json").string(),
                         "FAKE_CIRRIX_LOG=" + platform_log().string(),
                     });
  }

  ShownWindow wait_window(ShellProcess& shell) {
    auto shown = x_.wait_for("OSTRIN", kShown);
    EXPECT_TRUE(shown) << shell.err();
    return shown.value_or(ShownWindow{});
  }

  // The service's page requested by the window.
  bool wait_service_shown(std::size_t times = 1, std::chrono::seconds limit = kShown) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count_text(platform_log(), "GET /\n") < times) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  void expect_ends_clean(ShellProcess& shell) {
    EXPECT_EQ(shell.wait_exit(kEnds), 0) << shell.err();
    EXPECT_EQ(wait_until_unmarked(shell.marker, 10s), std::vector<int>{});
  }

  TempDir dir_;
  XDisplay x_;
};

TEST_F(Service, TheServiceIsShownAndItsPortSaved) {
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown()) << read_file(log());
  EXPECT_TRUE(wait_for_text(log(), "nav.allow scheme=http host=127.0.0.1", kShown));
  EXPECT_TRUE(
      wait_for_text(log(), "window.page_load event=Started origin=http://127.0.0.1\n", kShown));
  EXPECT_EQ(count_text(log(), "origin=-://-"), 0u) << read_file(log());
  // The startup page or, when the service was ready first, the service directly: no page the
  // shell had to refuse.
  EXPECT_EQ(count_text(log(), "nav.denied"), 0u) << read_file(log());
  const auto state =
      nlohmann::json::parse(read_file(dir_ / "data" / "com.brackenfold.ostrin" / "shell.json"));
  ASSERT_TRUE(state.contains("port")) << state.dump();
  EXPECT_GT(state["port"].get<int>(), 0);
  EXPECT_NE(read_file(log()).find(":" + std::to_string(state["port"].get<int>()) + "/"),
            std::string::npos);
  x_.request_close(window.id);
  expect_ends_clean(*shell);
}

TEST_F(Service, APageOfAnotherOriginCannotReachTheShell) {
  // The service's page looks for the page API, calls the bridge the way the startup page's
  // relay does, posts a command, asks for an embedded file and tries to go back to the startup
  // page.
  configure({{"serve", {{"page", R"(<!doctype html><script>
const report = (what) => fetch("/report?" + what);
const handlers = window.webkit && window.webkit.messageHandlers;
report("api=" + typeof globalThis.ostrin + "&handler=" + typeof (handlers && handlers.ostrin));
document.dispatchEvent(new CustomEvent("ostrin:invoke", { detail: JSON.stringify(
    { id: 1, command: "open_webview2_download", args: {} }) }));
const script = document.createElement("script");
script.onload = () => report("script=loaded");
script.onerror = () => report("script=refused");
script.src = "ostrin://localhost/splash.js";
document.head.appendChild(script);
const command = fetch("ostrin://localhost/.command", { method: "POST", body: JSON.stringify(
    { command: "open_webview2_download", args: {} }) })
    .then((r) => report("command=" + r.status), () => report("command=refused"));
fetch("ostrin://localhost/splash.js").then((r) => r.text())
    .then((t) => report("asset=" + t.length), () => report("asset=refused"))
    .finally(() => command).finally(() => { location.href = "ostrin://localhost/index.html"; });
</script>)"}}}});
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown());
  ASSERT_TRUE(
      wait_for_text(platform_log(), "GET /report?api=undefined&handler=undefined\n", kShown))
      << read_file(platform_log());
  EXPECT_TRUE(wait_for_text(log(), "nav.denied scheme=ostrin", kShown)) << read_file(log());
  // WebKit lets the request reach the scheme handler, which refuses a foreign origin.
  EXPECT_TRUE(wait_for_text(platform_log(), "GET /report?asset=refused\n", kShown))
      << read_file(platform_log());
  EXPECT_TRUE(
      wait_for_text(log(), "WARN ostrin::window asset.refused origin=http://127.0.0.1:", kShown));
  // A command posted to the embedded origin is refused there as well.
  EXPECT_TRUE(wait_for_text(platform_log(), "GET /report?command=refused\n", kShown))
      << read_file(platform_log());
  EXPECT_TRUE(wait_for_text(
      log(), "WARN ostrin::commands command.refused origin=http://127.0.0.1:", kShown));
  // A script element sends no Origin: the page it is for is foreign all the same.
  EXPECT_TRUE(wait_for_text(platform_log(), "GET /report?script=refused\n", kShown))
      << read_file(platform_log());
  EXPECT_TRUE(
      wait_for_text(log(), "WARN ostrin::window asset.refused origin=http://127.0.0.1\n", kShown));
  const std::string shell_log = read_file(log());
  EXPECT_EQ(shell_log.find("open_webview2"), std::string::npos) << shell_log;
  EXPECT_LE(count_text(log(), "splash.attach"), 1u);  // the startup page's own, if it got so far
  x_.request_close(window.id);
  expect_ends_clean(*shell);
}

TEST_F(Service, ADownloadIsSavedInDownloadsUnderAFreeName) {
  const auto downloads = dir_ / "home" / "Downloads";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(dir_ / "config");
  write_file(dir_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  write_file(downloads / "report.pdf", "older");
  configure({{"serve",
              {{"page", R"(<!doctype html><script>location.href = "/file";</script>)"},
               {"download", {{"path", "/file"}, {"name", "report.pdf"}, {"body", "%PDF-new"}}}}}});
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown());
  EXPECT_TRUE(
      wait_for_text(log(), "INFO ostrin::window download.start file=report (1).pdf\n", kShown))
      << read_file(log());
  // No file manager here: revealing the finished file fails and says so.
  EXPECT_TRUE(wait_for_text(log(), "WARN ostrin::window download.reveal_failed error=", kShown))
      << read_file(log());
  EXPECT_EQ(read_file(downloads / "report (1).pdf"), "%PDF-new");
  EXPECT_EQ(read_file(downloads / "report.pdf"), "older");
  EXPECT_EQ(count_text(log(), "download.finished"), 0u);
  x_.request_close(window.id);
  expect_ends_clean(*shell);
}

TEST_F(Service, AServiceThatDiesBringsBackTheStartupPageAndRetryRestoresIt) {
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown());
  for (int pid : marked_processes(shell->marker))
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("serve") != std::string::npos)
      ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_for_text(log(), "serve.died", kShown)) << read_file(log());
  ASSERT_TRUE(wait_for_text(log(), "服务停了：点重试", kShown));
  EXPECT_TRUE(wait_for_text(log(), "splash.attach", kShown));
  // "重试" is the only button filled with the primary colour on the page now.
  const auto button = x_.wait_for_button(window, kPrimary, kShown);
  ASSERT_TRUE(button) << read_file(log());
  x_.click(button->first, button->second);
  EXPECT_TRUE(wait_for_text(log(), "splash.retry", kShown)) << read_file(log());
  EXPECT_TRUE(wait_service_shown(2)) << read_file(platform_log());
  x_.request_close(window.id);
  expect_ends_clean(*shell);
}

TEST_F(Service, ClosingWhileTurnsRunAsksAndQuitAnywayEndsEverything) {
  configure({{"serve", {{"turns", 2}}}});
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown());
  x_.request_close(window.id);
  ASSERT_TRUE(wait_for_text(log(), "quit.turns_running turns=2", kShown)) << read_file(log());
  const auto dialog = x_.wait_for_other("OSTRIN", window.id, kShown);
  ASSERT_TRUE(dialog);
  EXPECT_FALSE(shell->wait_exit(1s));  // the dialog waits for the user
  x_.press_key(*dialog, "Return");     // its first button, "仍然退出", has the focus
  EXPECT_TRUE(wait_for_text(log(), "quit.requested", kEnds)) << read_file(log());
  expect_ends_clean(*shell);
  EXPECT_NE(read_file(platform_log()).find("stopped"), std::string::npos);
}

TEST_F(Service, FramesOpenNothingOutsideAndTheWindowsOwnDeparturesDo) {
  // A frame of another site, an inline frame and a script's redirect of the window's page
  // away from the service, then a link the user clicks (the upper half of the window).
  // Nothing listens on port 2.
  configure({{"serve", {{"page", R"(<!doctype html>
<style>a { position: fixed; left: 0; top: 0; width: 100%; height: 50%; background: #123456; }
iframe { position: fixed; top: 60%; }</style>
<a href="https://example.com/clicked">out</a>
<iframe src="http://localhost:2/framed"></iframe>
<iframe srcdoc="<b>inline</b>"></iframe>
<script>
setTimeout(() => { location.href = "http://localhost:2/away"; }, 100);
setTimeout(() => fetch("/report?settled"), 1500);
</script>)"}}}});
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown());
  // The window's own page goes to the system's browser (there is none here) and stays.
  EXPECT_TRUE(wait_for_text(log(), "INFO ostrin::window nav.external scheme=http\n", kShown))
      << read_file(log());
  ASSERT_TRUE(wait_for_text(platform_log(), "GET /report?settled\n", kShown))
      << read_file(platform_log());
  EXPECT_EQ(count_text(log(), "nav.external"), 1u) << read_file(log());
  EXPECT_EQ(count_text(log(), "nav.denied"), 0u) << read_file(log());
  EXPECT_EQ(count_text(platform_log(), "GET /\n"), 1u);

  x_.click(window.x + window.width / 2, window.y + window.height / 4);
  EXPECT_TRUE(wait_for_text(log(), "INFO ostrin::window nav.external scheme=https\n", kShown))
      << read_file(log());
  EXPECT_EQ(count_text(log(), "nav.external"), 2u);
  x_.request_close(window.id);
  expect_ends_clean(*shell);
}

// Children of `pid` that have ended and that nobody reaped.
std::vector<int> zombie_children(int pid) {
  std::vector<int> zombies;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (state == 'Z' && parent == pid) zombies.push_back(std::stoi(entry.path().filename()));
  }
  return zombies;
}

TEST_F(Service, ExternalLinksLeaveNoZombieBehind) {
  // The system's browser for https is a launcher that leaves a short-lived process behind,
  // as openers do; it notes each launch.
  const auto opened = dir_ / "opened.log";
  std::filesystem::create_directories(dir_ / "data" / "applications");
  write_file(dir_ / "data" / "applications" / "test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test browser\n"
             "Exec=sh -c \"echo opened >> " +
                 opened.string() +
                 "; (sleep 0.2 &)\" %u\n"
                 "MimeType=x-scheme-handler/https;\n");
  std::filesystem::create_directories(dir_ / "config");
  write_file(dir_ / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
  configure({{"serve", {{"page", R"(<!doctype html>
<style>a { position: fixed; inset: 0; background: #123456; }</style>
<a href="https://example.com/docs">docs</a>
<script>fetch("/report?ready");</script>)"}}}});
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_for_text(platform_log(), "GET /report?ready\n", kShown));
  for (std::size_t i = 1; i <= 10; ++i) {
    x_.click(window.x + window.width / 2, window.y + window.height / 2);
    ASSERT_TRUE(wait_until([&] { return count_text(opened, "opened\n") == i; }, kShown))
        << read_file(log());
  }
  // What each launch left behind has ended by now, and is nobody's zombie in the shell.
  wait_until([&] { return zombie_children(shell->pid()).empty(); }, 5s);
  EXPECT_EQ(zombie_children(shell->pid()), std::vector<int>{});
  EXPECT_EQ(count_text(log(), "nav.external scheme=https"), 10u);
  x_.request_close(window.id);
  expect_ends_clean(*shell);
}

TEST_F(Service, TheWindowLeavesTheScreenAtOnceWhileAStubbornServiceIsStopped) {
  configure({{"serve", {{"ignore_stdin", true}}}});
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown());
  x_.request_close(window.id);
  ASSERT_TRUE(wait_for_text(log(), "quit.requested", kEnds)) << read_file(log());
  // Gone from the screen while the service still has its grace period to end.
  EXPECT_TRUE(wait_until([&] { return x_.all_titled("OSTRIN").empty(); }, 3s));
  EXPECT_FALSE(shell->wait_exit(0ms)) << "ended before the grace period";
  expect_ends_clean(*shell);
}

TEST_F(Service, EndingSignalsWhileTheQuitQuestionWaitsForTheServiceEndCleanly) {
  // The close asks the service for its turns, which answers late: the signal comes first.
  std::size_t rounds = 0;
  for (const int signal : {SIGTERM, SIGHUP}) {
    ++rounds;
    configure({{"serve", {{"turns", 1}, {"health_delay", 1.5}}}});
    auto shell = launch();
    const ShownWindow window = wait_window(*shell);
    ASSERT_TRUE(wait_service_shown(rounds));
    const std::size_t asked = count_text(platform_log(), "GET /health\n");
    x_.request_close(window.id);
    ASSERT_TRUE(
        wait_until([&] { return count_text(platform_log(), "GET /health\n") > asked; }, kShown))
        << read_file(platform_log());
    ::kill(shell->pid(), signal);
    expect_ends_clean(*shell);
    EXPECT_EQ(count_text(log(), "quit.turns_running"), 0u) << signal;
    EXPECT_EQ(count_text(platform_log(), "stopped\n"), rounds) << signal;  // its input closed
  }
}

TEST_F(Service, AFloodOfRowsKeepsTheWindowUsableAndACloseDuringItEndsTheShellSoon) {
  // 16 MiB of rows of one label (some 400 000 rows) before the ready line, then rows until its
  // input ends. Each row is logged: under a sanitizer, beside another test, the drain before
  // the ready line takes a minute or more.
  configure({{"serve", {{"flood", {{"before", 16 << 20}, {"after", -1}}}}}});
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown(1, 4 * kShown)) << read_file(log()).substr(0, 4000);
  x_.request_close(window.id);
  EXPECT_EQ(shell->wait_exit(10s), 0) << shell->err();
  EXPECT_EQ(wait_until_unmarked(shell->marker, 10s), std::vector<int>{});
  EXPECT_EQ(count_text(platform_log(), "stopped\n"), 1u) << "its input was not closed";
}

TEST_F(Service, ClosingWhileTheStartupPageIsShownQuitsAtOnce) {
  configure({{"serve", {{"delay", 60}}}});
  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_for_text(log(), "splash.attach", kShown));
  ASSERT_TRUE(wait_for_text(platform_log(), "run serve", kShown)) << read_file(platform_log());
  x_.request_close(window.id);
  expect_ends_clean(*shell);
  EXPECT_EQ(count_text(log(), "quit.turns_running"), 0u);
}

}  // namespace
}  // namespace ostrin::test
