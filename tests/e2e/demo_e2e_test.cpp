// The README's run command on this display with a scripted user: the demo distribution and
// the demo Platform installed through the signed flow, then its assistant asked, the window
// closed during the answer and kept, an outside link followed, the report downloaded twice,
// and a second run straight into the service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "e2e/shell_process.h"
#include "e2e/x_display.h"
#include "support/support.h"

namespace ostrin::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kShown = 120s;  // the first run installs the Platform and runs its setup
constexpr auto kEnds = 30s;

class Demo : public testing::Test {
 protected:
  Demo() {
    // The system's browser is a launcher that notes what it is given.
    std::filesystem::create_directories(dir_ / "data" / "applications");
    write_file(dir_ / "data" / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\n"
               "Exec=sh -c 'echo \"$0\" >> " +
                   opened().string() +
                   "' %u\n"
                   "MimeType=x-scheme-handler/https;\n");
    std::filesystem::create_directories(dir_ / "config");
    write_file(dir_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n");
    write_file(dir_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    std::filesystem::create_directories(downloads());
  }

  std::filesystem::path opened() const { return dir_ / "opened.log"; }
  std::filesystem::path platform_log() const { return dir_ / "platform.log"; }
  std::filesystem::path downloads() const { return dir_ / "home" / "Downloads"; }
  std::filesystem::path log() const { return shell_log(dir_.path()); }

  std::unique_ptr<ShellProcess> run_command() {
    return std::make_unique<ShellProcess>(
        dir_.path(),
        std::vector<std::string>{"CIRRIX_HOME=" + (dir_ / "cirrix").string(),
                                 "CIRRIX_DEMO_LOG=" + platform_log().string()},
        std::vector<std::string>{"bash", OSTRIN_TEST_SOURCE_DIR "/../scripts/run.sh"});
  }

  // The main window, once the service's page has loaded in it.
  ShownWindow wait_service(ShellProcess& shell, std::size_t times) {
    auto window = x_.wait_for("OSTRIN", kShown);
    EXPECT_TRUE(window) << shell.err();
    EXPECT_TRUE(wait_until(
        [&] {
          return count_text(log(), "window.page_load event=Finished origin=http://127.0.0.1") >=
                 times;
        },
        kShown))
        << read_file(log());
    return window.value_or(ShownWindow{});
  }

  // The dialog beside `window`, once it shows.
  std::optional<ShownWindow> wait_dialog(const ShownWindow& window) {
    return x_.wait_for_other("OSTRIN", window.id, kEnds);
  }

  // With OSTRIN_SCREENSHOTS naming a folder, what `window` shows goes there as `name`.
  void screenshot(const ShownWindow& window, const std::string& name) {
    if (const char* folder = std::getenv("OSTRIN_SCREENSHOTS")) {
      EXPECT_TRUE(x_.save_png(window, std::filesystem::path(folder) / name)) << name;
    }
  }

  void expect_ends_clean(ShellProcess& shell) {
    EXPECT_EQ(shell.wait_exit(kEnds), 0) << shell.err();
    EXPECT_EQ(wait_until_unmarked(shell.marker, 10s), std::vector<int>{});
  }

  TempDir dir_;
  XDisplay x_;
};

TEST_F(Demo, TheRunCommandInstallsTheDemoAndAUserTriesWhatTheShellDoes) {
  auto shell = run_command();
  if (std::getenv("OSTRIN_SCREENSHOTS")) {
    const auto startup = x_.wait_for("OSTRIN", kShown);
    ASSERT_TRUE(startup);
    // Once a few rows' "✓" marks show (thin glyphs: a few pixels of their colour each).
    x_.wait_for_colour(*startup, 0x1F7A6D, 24, 12, kEnds);
    screenshot(*startup, "startup.png");
  }
  ShownWindow window = wait_service(*shell, 1);
  // The install and the setup showed their rows on the startup page on the way.
  const std::string first = read_file(log());
  EXPECT_NE(first.find("✓ 下载平台"), std::string::npos) << first;
  EXPECT_NE(first.find("✓ 示例数据"), std::string::npos) << first;

  // Asked; the close during the answer asks first, and "等它回完" keeps the window.
  x_.press_key(window, "Alt_L+a");
  ASSERT_TRUE(wait_for_text(platform_log(), "asked\n", kEnds)) << read_file(log());
  x_.request_close(window.id);
  ASSERT_TRUE(wait_for_text(log(), "quit.turns_running turns=1", kEnds)) << read_file(log());
  const auto dialog = wait_dialog(window);
  ASSERT_TRUE(dialog);
  x_.press_key(*dialog, "Tab");     // from "仍然退出"
  x_.press_key(*dialog, "Return");  // on "等它回完"
  EXPECT_TRUE(wait_until([&] { return x_.all_titled("OSTRIN").size() == 1; }, kEnds));
  EXPECT_FALSE(shell->wait_exit(1s));
  EXPECT_EQ(count_text(log(), "quit.requested"), 0u);

  screenshot(window, "demo.png");

  // The outside link goes to the system's browser; the report lands in Downloads, twice.
  x_.press_key(window, "Alt_L+o");
  EXPECT_TRUE(wait_for_text(opened(), "https://www.debian.org/\n", kEnds)) << read_file(log());
  for (const char* name : {"demo-report.txt", "demo-report (1).txt"}) {
    x_.press_key(window, "Alt_L+r");
    EXPECT_TRUE(wait_until(
        [&] { return read_file(downloads() / name).find("演示报告") != std::string::npos; }, kEnds))
        << name << "\n"
        << read_file(log());
  }

  // Once the answer is over, the close quits at once.
  ASSERT_TRUE(wait_for_text(platform_log(), "answered\n", kEnds));
  x_.request_close(window.id);
  expect_ends_clean(*shell);

  // A second run goes straight to the service: nothing installed, no setup.
  auto again = run_command();
  window = wait_service(*again, 2);
  EXPECT_EQ(count_text(log(), "child.start kind=install"), 1u);
  EXPECT_EQ(count_text(log(), "child.start kind=setup"), 1u);
  x_.request_close(window.id);
  expect_ends_clean(*again);
}

}  // namespace
}  // namespace ostrin::test
