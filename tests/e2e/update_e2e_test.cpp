// The real shell updating itself: a build of version 1.9.0 installed in the versions layout, a
// release on the local signed distribution, its offer accepted in the dialog, the restart into
// the new version; and a release that cannot start, given up at the next launch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "e2e/shell_process.h"
#include "e2e/x_display.h"
#include "support/dist.h"
#include "support/shell_release.h"
#include "support/support.h"

namespace ostrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kShown = 60s;

class SelfUpdate : public testing::Test {
 protected:
  SelfUpdate() {
    fs::copy_file(fs::path(OSTRIN_TEST_SOURCE_DIR) / "fixtures" / "fake_cirrix.py", cli());
    write_file(dir_ / "config.json", "{}");
    place(install() / "versions/1.9.0", OSTRIN_UPDATING_190);
    fs::create_directory_symlink("versions/1.9.0", install() / "current");
  }

  fs::path install() const { return dir_ / "install"; }
  fs::path cli() const { return dir_ / "cirrix"; }
  fs::path platform_log() const { return dir_ / "platform.log"; }
  fs::path log() const { return shell_log(dir_.path()); }
  std::string link(const char* name) const { return fs::read_symlink(install() / name).string(); }

  // `shell` as the executable of a version's folder, with the job helper and the engine
  // module beside it.
  static void place(const fs::path& folder, const fs::path& shell) {
    fs::create_directories(folder);
    fs::copy_file(shell, folder / "ostrin");
    fs::copy_file(OSTRIN_JOB_HELPER, folder / "ostrin-job");
    fs::copy_file(OSTRIN_ENGINE_MODULE_FILE, folder / "ostrin-web.so");
  }
  void publish(const std::string& version, const fs::path& folder) {
    publish_shell_files(server_, key_, version, folder, {"ostrin", "ostrin-job", "ostrin-web.so"},
                        release_comment(version));
  }

  // The installed shell as the desktop entry starts it, with the feed on the local server.
  std::unique_ptr<ShellProcess> launch() {
    return std::make_unique<ShellProcess>(
        dir_.path(),
        std::vector<std::string>{
            "CIRRIX_DESKTOP_CLI=" + cli().string(),
            "FAKE_CIRRIX_CONFIG=" + (dir_ / "config.json").string(),
            "FAKE_CIRRIX_LOG=" + platform_log().string(),
            "OSTRIN_TEST_DIST_ORIGIN=https://127.0.0.1:" + std::to_string(server_.port()),
            "OSTRIN_TEST_UPDATER_PUBKEY=" + key_.public_key_base64(),
            std::string("SSL_CERT_FILE=") + std::getenv("SSL_CERT_FILE"),
        },
        std::vector<std::string>{(install() / "current/ostrin").string()});
  }

  ShownWindow wait_window(ShellProcess& shell) {
    auto shown = x_.wait_for("OSTRIN", kShown);
    EXPECT_TRUE(shown) << shell.err();
    return shown.value_or(ShownWindow{});
  }
  // The service's page requested by a window, `times` in all.
  bool wait_service_shown(std::size_t times) {
    return wait_until([&] { return count_text(platform_log(), "GET /\n") >= times; }, kShown);
  }
  // Waits for the offer of `version` and accepts it.
  void accept_offer(const ShownWindow& window, const std::string& version) {
    ASSERT_TRUE(wait_for_text(log(), "update.available version=" + version, kShown))
        << read_file(log());
    const auto dialog = x_.wait_for_other("OSTRIN", window.id, kShown);
    ASSERT_TRUE(dialog);
    x_.press_key(*dialog, "Return");  // its first button, "现在更新", has the focus
  }
  void close(ShellProcess& shell) {
    const auto window = x_.wait_for("OSTRIN", kShown);
    ASSERT_TRUE(window);
    close_and_expect_clean_end(x_, shell, *window);
  }

  TempDir dir_;
  DistServer server_;
  MinisignKey key_;
  XDisplay x_;
};

TEST_F(SelfUpdate, TheReleasedBuildReplacesTheRunningOneWhichRestartsIntoIt) {
  TempDir release;
  place(release.path(), OSTRIN_UPDATING_191);
  publish("1.9.1", release.path());

  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown(1)) << read_file(log());
  EXPECT_EQ(count_text(log(), "shell.start version=1.9.0"), 1u) << read_file(log());
  const std::vector<int> before = marked_processes(shell->marker);
  accept_offer(window, "1.9.1");

  // The same process, now the new version, shows the service again.
  ASSERT_TRUE(wait_for_text(log(), "shell.start version=1.9.1", kShown)) << read_file(log());
  ASSERT_TRUE(wait_service_shown(2)) << read_file(log());
  EXPECT_TRUE(wait_for_text(log(), "update.confirmed version=1.9.1", kShown)) << read_file(log());
  EXPECT_EQ(link("current"), "versions/1.9.1");
  EXPECT_EQ(link("previous"), "versions/1.9.0");
  EXPECT_FALSE(fs::is_symlink(install() / "trial"));
  const std::vector<int> after = marked_processes(shell->marker);
  for (int pid : before)
    EXPECT_TRUE(pid == shell->pid() || std::ranges::count(after, pid) == 0) << "left: " << pid;
  close(*shell);
}

TEST_F(SelfUpdate, AReleaseThatCannotStartIsGivenUpAtTheNextLaunchAndNotOfferedAgain) {
  TempDir release;
  place(release.path(), OSTRIN_UPDATING_191);
  fs::remove(release / "ostrin");
  write_file(release / "ostrin", "#!/bin/sh\nexit 1\n");
  fs::permissions(release / "ostrin", fs::perms(0755));
  publish("1.9.1", release.path());

  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown(1)) << read_file(log());
  accept_offer(window, "1.9.1");
  EXPECT_EQ(shell->wait_exit(kShown), 1) << read_file(log());
  EXPECT_EQ(wait_until_unmarked(shell->marker, 10s), std::vector<int>{});

  auto next = launch();
  wait_window(*next);
  ASSERT_TRUE(wait_service_shown(2)) << read_file(log());
  EXPECT_EQ(count_text(log(), "WARN ostrin::update update.rolled_back version=1.9.1 running=1.9.0"),
            1u)
      << read_file(log());
  ASSERT_TRUE(wait_for_text(log(), "update.skipped version=1.9.1 reason=given up before", kShown))
      << read_file(log());
  EXPECT_EQ(count_text(log(), "update.available"), 1u);
  EXPECT_EQ(x_.all_titled("OSTRIN").size(), 1u) << "a dialog beside the window";
  EXPECT_EQ(link("current"), "versions/1.9.0");
  EXPECT_FALSE(fs::exists(install() / "versions/1.9.1"));
  close(*next);
}

}  // namespace
}  // namespace ostrin::test
