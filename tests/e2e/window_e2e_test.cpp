// The real shell on a real display and session bus: the window as a user sees it.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/shell_process.h"
#include "e2e/x_display.h"
#include "support/support.h"

namespace ostrin::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kShown = 60s;  // a cold web engine on a loaded machine
constexpr auto kEnds = 30s;

class Window : public testing::Test {
 protected:
  std::filesystem::path log() const { return shell_log(dir_.path()); }
  std::filesystem::path geometry_file() const {
    return dir_ / "data" / "com.brackenfold.ostrin" / ".window-state.json";
  }

  // Shown, with the startup page loaded and attached.
  ShownWindow wait_shown(ShellProcess& shell) {
    auto shown = x_.wait_for("OSTRIN", kShown);
    EXPECT_TRUE(shown) << shell.err();
    if (!shown) return ShownWindow{};
    EXPECT_TRUE(wait_for_text(log(), "splash.attach", kShown)) << read_file(log());
    return shown.value_or(ShownWindow{});
  }

  void close(ShellProcess& shell, const ShownWindow& window) {
    close_and_expect_clean_end(x_, shell, window);
  }

  TempDir dir_;
  XDisplay x_;
};

TEST_F(Window, OpensOnTheStartupPageWithItsStatusShown) {
  ShellProcess shell(dir_.path());
  const ShownWindow window = wait_shown(shell);
  ASSERT_NE(window.id, 0u);
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 820);
  EXPECT_TRUE(wait_for_text(log(),
                            "INFO ostrin::window window.page_load event=Finished "
                            "origin=ostrin://localhost\n",
                            kShown));
  // What the screen shows: the page's background, the dark word mark and the muted status
  // line, not a blank or white window.
  const auto area = static_cast<std::size_t>(window.width * window.height);
  EXPECT_TRUE(x_.wait_for_colour(window, 0x1C2230, 24, 200, kShown));  // "OSTRIN"
  EXPECT_TRUE(x_.wait_for_colour(window, 0x5B6270, 24, 30, kShown));   // the status text
  EXPECT_GT(x_.count_colour(window, 0xF5F6F8, 2), area / 2);
  EXPECT_LT(x_.count_colour(window, 0xFFFFFF, 0), area / 10);
  close(shell, window);
}

TEST_F(Window, TheDarkSchemeShowsTheDarkPageFromTheFirstFrame) {
  ShellProcess shell(dir_.path(), {"GTK_THEME=Adwaita:dark"});
  auto window = x_.wait_for("OSTRIN", kShown);
  ASSERT_TRUE(window) << shell.err();
  const auto area = static_cast<std::size_t>(window->width * window->height);
  EXPECT_LT(x_.count_colour(*window, 0xFFFFFF, 0), area / 10);  // mapped: never white
  EXPECT_TRUE(wait_for_text(log(), "splash.attach", kShown));
  EXPECT_TRUE(x_.wait_for_colour(*window, 0xE6E8EE, 24, 200, kShown));  // "OSTRIN", light text
  EXPECT_GT(x_.count_colour(*window, 0x171A20, 2), area / 2);
  close(shell, *window);
}

TEST_F(Window, AWebEngineThatDiesIsReplacedAndThePageShownAgain) {
  ShellProcess shell(dir_.path());
  const ShownWindow window = wait_shown(shell);
  ASSERT_NE(window.id, 0u);
  int killed = 0;
  for (int pid : marked_processes(shell.marker))
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("WebKitWebProcess") !=
        std::string::npos)
      killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
  ASSERT_GT(killed, 0);
  EXPECT_TRUE(wait_for_text(
      log(), "WARN ostrin::window window.web_process_ended reason=crashed reload=1\n", kShown))
      << read_file(log());
  const auto deadline = std::chrono::steady_clock::now() + kShown;
  while (count_text(log(), "splash.attach") < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count_text(log(), "splash.attach"), 2u);  // the reloaded page attached again
  close(shell, window);
}

TEST_F(Window, ASecondLaunchBringsTheFirstForwardAndEnds) {
  ShellProcess first(dir_.path());
  const ShownWindow window = wait_shown(first);
  {
    ShellProcess second(dir_.path());
    EXPECT_EQ(second.wait_exit(kEnds), 0) << second.err();
  }
  EXPECT_TRUE(wait_for_text(log(), "INFO ostrin single_instance.second_launch\n", kEnds));
  EXPECT_EQ(count_text(log(), "single_instance.second_launch"), 1u);
  EXPECT_EQ(count_text(log(), "shell.start"), 1u);
  close(first, window);
}

TEST_F(Window, WithoutASessionBusASecondLaunchStillEnds) {
  const std::vector<std::string> no_bus = {"DBUS_SESSION_BUS_ADDRESS=disabled:"};
  ShellProcess first(dir_.path(), no_bus);
  const ShownWindow window = wait_shown(first);
  {
    ShellProcess second(dir_.path(), no_bus);
    EXPECT_EQ(second.wait_exit(kEnds), 0) << second.err();
  }
  EXPECT_TRUE(wait_for_text(log(), "INFO ostrin single_instance.second_launch\n", kEnds));
  EXPECT_EQ(count_text(log(), "shell.start"), 1u);
  close(first, window);
}

TEST_F(Window, SizeAndPositionComeBackOnTheNextStart) {
  {
    ShellProcess shell(dir_.path());
    close(shell, wait_shown(shell));
  }
  auto saved = nlohmann::json::parse(read_file(geometry_file()));
  EXPECT_EQ(saved["width"], 1280);
  EXPECT_EQ(saved["height"], 820);

  write_file(geometry_file(), R"({"width":1000,"height":700,"x":120,"y":80,"maximized":false})");
  {
    ShellProcess shell(dir_.path());
    const ShownWindow window = wait_shown(shell);
    EXPECT_EQ(window.width, 1000);
    EXPECT_EQ(window.height, 700);
    EXPECT_EQ(window.x, 120);
    EXPECT_EQ(window.y, 80);
    close(shell, window);
  }
  saved = nlohmann::json::parse(read_file(geometry_file()));
  EXPECT_EQ(saved, nlohmann::json::parse(
                       R"({"width":1000,"height":700,"x":120,"y":80,"maximized":false})"));
}

TEST_F(Window, ASavedSizeBelowTheMinimumIsNotTaken) {
  std::filesystem::create_directories(geometry_file().parent_path());
  write_file(geometry_file(), R"({"width":300,"height":200,"x":10,"y":10,"maximized":false})");
  ShellProcess shell(dir_.path());
  const ShownWindow window = wait_shown(shell);
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 820);
  close(shell, window);
}

}  // namespace
}  // namespace ostrin::test
