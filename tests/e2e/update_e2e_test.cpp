// The real shell updating itself: a build of version 1.9.0 installed in the versions layout, a
// release on the local signed distribution, its offer accepted in the dialog, the restart into
// the new version with no zombie left of the old one; a release that cannot start, given up at
// the next launch; releases that cannot run here or cannot show a page, after which the same
// process shows 1.9.0 again; and the per-user install from the release package, started through
// its desktop entry, updated, uninstalled.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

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

// The children of process `pid`, as the kernel lists them for each of its threads.
std::vector<int> children_of(int pid) {
  std::vector<int> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream file(task.path() / "children");
    for (int child = 0; file >> child;)
      children.push_back(child);
  }
  return children;
}

// Those of them that ended and were never waited for.
std::vector<int> zombie_children_of(int pid) {
  std::vector<int> zombies;
  for (int child : children_of(pid)) {
    std::ifstream file("/proc/" + std::to_string(child) + "/stat");  // gone once reaped
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const auto close = stat.rfind(") ");
    if (close != std::string::npos && stat.substr(close + 2, 1) == "Z") zombies.push_back(child);
  }
  return zombies;
}

// `bytes`, an ELF executable, made one for another processor.
std::string for_another_processor(std::string bytes) {
  Elf64_Ehdr header{};
  std::copy_n(bytes.data(), sizeof header, reinterpret_cast<char*>(&header));
  header.e_machine = header.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  std::copy_n(reinterpret_cast<const char*>(&header), sizeof header, bytes.data());
  return bytes;
}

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
  std::unique_ptr<ShellProcess> launch() { return launch(install() / "current/ostrin"); }
  std::unique_ptr<ShellProcess> launch(const fs::path& executable) {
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
        std::vector<std::string>{executable.string()});
  }
  // `script` run by sh in the test's home and XDG folders; its exit code.
  std::optional<int> run_sh(const std::string& script) {
    ShellProcess sh(dir_.path(), {}, {"/bin/sh", "-c", script});
    return sh.wait_exit(kShown);
  }
  // Every path under the test's folder, relative to it.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      names.insert(entry.path().lexically_relative(dir_.path()).string());
    return names;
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
  // After a restart in the same process: the window shows the service again and no child of
  // the shell is a zombie left by the program it replaced.
  void expect_no_zombie(const ShellProcess& shell) {
    EXPECT_TRUE(wait_until([&] { return zombie_children_of(shell.pid()).empty(); }, 10s))
        << "zombies: " << testing::PrintToString(zombie_children_of(shell.pid()));
    EXPECT_FALSE(children_of(shell.pid()).empty()) << "WebKit's processes are children";
  }
  // A release of 1.9.1 whose file `name` is `bytes` (with the execute bit).
  void publish_broken(const char* name, const std::string& bytes) {
    TempDir release;
    place(release.path(), OSTRIN_UPDATING_191);
    fs::remove(release / name);
    write_file(release / name, bytes);
    fs::permissions(release / name, fs::perms(0755));
    publish("1.9.1", release.path());
  }
  // 1.9.0 shown again in the same process after a release that failed: the release given up
  // and not offered again.
  void expect_back_on_190(ShellProcess& shell) {
    ASSERT_TRUE(wait_service_shown(2)) << read_file(log());
    EXPECT_FALSE(shell.wait_exit(0ms)) << "the same process shows it";
    EXPECT_EQ(count_text(log(), "shell.start version=1.9.0"), 2u) << read_file(log());
    EXPECT_EQ(
        count_text(log(), "WARN ostrin::update update.rolled_back version=1.9.1 running=1.9.0"), 1u)
        << read_file(log());
    ASSERT_TRUE(wait_for_text(log(), "update.skipped version=1.9.1 reason=given up before", kShown))
        << read_file(log());
    EXPECT_EQ(count_text(log(), "update.available"), 1u);
    EXPECT_EQ(link("current"), "versions/1.9.0");
    EXPECT_FALSE(fs::is_symlink(install() / "trial"));
    EXPECT_FALSE(fs::exists(install() / "versions/1.9.1"));
    EXPECT_EQ(read_file(install() / "given-up"), "1.9.1");
    expect_no_zombie(shell);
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
  // The old image's WebKit processes, children of the same process, are reaped.
  EXPECT_EQ(count_text(log(), "INFO ostrin shell.inherited_children"), 1u) << read_file(log());
  expect_no_zombie(*shell);
  close(*shell);
}

TEST_F(SelfUpdate, AReleaseThatCannotRunHereGivesWayToTheRunningVersion) {
  publish_broken("ostrin", for_another_processor(read_file(OSTRIN_UPDATING_191)));

  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown(1)) << read_file(log());
  accept_offer(window, "1.9.1");

  ASSERT_TRUE(wait_for_text(log(), "update.rerun version=1.9.0", kShown)) << read_file(log());
  EXPECT_EQ(count_text(log(), "ERROR ostrin update.restart_failed executable=" +
                                  (install() / "versions/1.9.1/ostrin").string() +
                                  " error=Exec format error"),
            1u)
      << read_file(log());
  expect_back_on_190(*shell);
  close(*shell);
}

TEST_F(SelfUpdate, AReleaseWhoseEngineModuleDoesNotLoadIsGivenUpAtOnce) {
  publish_broken("ostrin-web.so", "not a shared object\n");

  auto shell = launch();
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown(1)) << read_file(log());
  accept_offer(window, "1.9.1");

  // 1.9.1 starts on trial, its window cannot make a view, and it goes back at once.
  ASSERT_TRUE(wait_for_text(
      log(), "WARN ostrin::update update.trial_failed version=1.9.1 reason=the window has no view",
      kShown))
      << read_file(log());
  EXPECT_EQ(count_text(log(), "shell.start version=1.9.1"), 1u) << read_file(log());
  EXPECT_EQ(count_text(log(), "window.view_failed"), 1u) << read_file(log());
  expect_back_on_190(*shell);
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

// The one argument of a desktop entry's Exec value, as a launcher reads it: the string's
// escapes, then the quoting of the argument.
std::string exec_argument(const std::string& entry) {
  const auto start = entry.find("\nExec=");
  EXPECT_NE(start, std::string::npos) << entry;
  if (start == std::string::npos) return {};
  const auto end = entry.find('\n', start + 1);
  std::string value, argument;
  const std::string raw = entry.substr(start + 6, end - start - 6);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      value += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      value += raw[i];
    }
  }
  EXPECT_TRUE(value.size() >= 2 && value.front() == '"' && value.back() == '"') << value;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\') ++i;
    if (value[i] == '%') ++i;  // "%%"
    argument += value[i];
  }
  return argument;
}

// Each path with its parent folders.
std::set<std::string> with_parents(const std::set<std::string>& paths) {
  std::set<std::string> all;
  for (fs::path path : paths)
    for (; !path.empty(); path = path.parent_path())
      all.insert(path.string());
  return all;
}

// The release package of the 1.9.0 build placed in `work`/build/src, made in `work`/dist and
// signed by the release script, checked as the user checks it; 1.9.1 on the feed, the same package
// with the new build's executable. The package's path.
fs::path release_190_and_offer_191(const TempDir& work, DistServer& server,
                                   const MinisignKey& key) {
  fs::create_directories(work / "build/data");
  fs::copy(fs::path(OSTRIN_BINARY_DIR) / "data/icons", work / "build/data/icons",
           fs::copy_options::recursive);
  const fs::path source = fs::path(OSTRIN_TEST_SOURCE_DIR).parent_path();
  run_tool({"bash", (source / "scripts/release.sh").string(), "--key",
            key.secret_key_file().string(), "--base-url", server.url("packages/"), "--out",
            (work / "dist").string(), "--build-dir", (work / "build").string()});
  const fs::path package =
      work / "dist" / ("ostrin-1.9.0-" + std::string(updater::current_target()) + ".tar.gz");
  // The user's check, with the key line as published.
  const std::string key_file = key.public_key_file();
  const std::string key_line = key_file.substr(key_file.find('\n') + 1, 56);
  run_tool({"minisign", "-Vq", "-P", key_line, "-m", package.string()});

  fs::create_directories(work / "release");
  run_tool({"tar", "-C", (work / "release").string(), "-xzf", package.string()});
  fs::remove(work / "release/ostrin");
  fs::copy_file(OSTRIN_UPDATING_191, work / "release/ostrin");
  publish_shell_files(server, key, "1.9.1", work / "release",
                      {"ostrin", "ostrin-job", "ostrin-web.so", "install-for-user.sh", "share"},
                      release_comment("1.9.1"));
  return package;
}

TEST_F(SelfUpdate, AUserInstallFromTheReleasePackageUpdatesThroughItsEntryAndLeavesOnlyUserData) {
  TempDir work;
  place(work / "build/src", OSTRIN_UPDATING_190);
  const fs::path package = release_190_and_offer_191(work, server_, key_);
  const std::string name = package.filename().string();

  // The home before: the test's folders, and the files its commands write.
  for (const char* folder : {"home", "state", "data", "config", "cache", "tmp", "run"})
    fs::create_directories(dir_ / folder);
  write_file(dir_ / "stderr", "");
  write_file(dir_ / "install.out", "");
  const std::set<std::string> before = listing();

  // The README's one command, in the download's folder.
  ASSERT_EQ(run_sh("cd '" + (work / "dist").string() + "' && tar -xzOf " + name +
                   " install-for-user.sh | sh -s -- " + name + " >'" +
                   (dir_ / "install.out").string() + "' 2>&1"),
            0)
      << read_file(dir_ / "install.out");
  const std::set<std::string> installed = listing();
  const fs::path app = dir_ / "data/com.brackenfold.ostrin/app";
  const fs::path entry = dir_ / "data/applications/com.brackenfold.ostrin.desktop";
  EXPECT_EQ(fs::read_symlink(app / "current"), "versions/1.9.0");
  run_tool({"desktop-file-validate", entry.string()});
  const std::string exec = exec_argument(read_file(entry));
  EXPECT_EQ(exec, (app / "current/ostrin").string());
  EXPECT_NE(read_file(entry).find("\nTryExec=" + (app / "current/ostrin").string() + "\n"),
            std::string::npos);

  // Started as the launcher starts it; the offer accepted; the restart into 1.9.1.
  auto shell = launch(exec);
  const ShownWindow window = wait_window(*shell);
  ASSERT_TRUE(wait_service_shown(1)) << read_file(log());
  EXPECT_EQ(count_text(log(), "shell.start version=1.9.0"), 1u) << read_file(log());
  accept_offer(window, "1.9.1");
  ASSERT_TRUE(wait_for_text(log(), "shell.start version=1.9.1", kShown)) << read_file(log());
  ASSERT_TRUE(wait_service_shown(2)) << read_file(log());
  EXPECT_TRUE(wait_for_text(log(), "update.confirmed version=1.9.1", kShown)) << read_file(log());
  EXPECT_EQ(fs::read_symlink(app / "current"), "versions/1.9.1");
  EXPECT_EQ(fs::read_symlink(app / "previous"), "versions/1.9.0");
  EXPECT_EQ(count_text(log(), "update.unavailable"), 0u);
  close(*shell);
  const std::set<std::string> used = listing();

  // The uninstall of the version installed now.
  ASSERT_EQ(run_sh("sh '" + (app / "current/install-for-user.sh").string() + "' --uninstall >'" +
                   (dir_ / "install.out").string() + "' 2>&1"),
            0)
      << read_file(dir_ / "install.out");
  // What was there before, and what came since the install outside app/: the user's own.
  std::set<std::string> kept = before;
  for (const auto& path : used)
    if (!installed.contains(path) && !path.starts_with("data/com.brackenfold.ostrin/app"))
      kept.insert(path);
  EXPECT_EQ(listing(), with_parents(kept));
  for (const char* own :
       {"state/com.brackenfold.ostrin/logs/shell.log", "data/com.brackenfold.ostrin/shell.json"})
    EXPECT_TRUE(kept.contains(own)) << own;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(app));
}

}  // namespace
}  // namespace ostrin::test
