/*
 * Runs a program as a child process in a folder tree of its own and follows it to its end. The
 * constructor makes the folders, builds the environment from a fixed list plus a few inherited
 * names, and spawns with standard error going to a file that err() reads back. wait_exit() polls
 * for the end and keeps the code, which also tells the destructor that nothing is left to kill.
 * The free functions poll a condition or search files such as the log under the same root.
 */
#include "e2e/shell_process.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/x_display.h"

extern char** environ;

namespace ostrin::test {
namespace {

// What the shell inherits from the test's environment: its display, session bus and the
// sanitizers' settings.
constexpr const char* kInherited[] = {"DISPLAY",      "XAUTHORITY",    "DBUS_SESSION_BUS_ADDRESS",
                                      "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                      "LSAN_OPTIONS"};

}  // namespace

ShellProcess::ShellProcess(const std::filesystem::path& root, const std::vector<std::string>& env,
                           std::vector<std::string> command)
    : root_(root) {
  std::error_code ec;  // a test may have put a file where a folder goes
  for (const char* folder : {"home", "state", "data", "config", "cache", "tmp", "run"})
    std::filesystem::create_directories(root / folder, ec);
  // XDG asks that the runtime directory be open to its owner alone; create_directories leaves the
  // mode to the umask.
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all, ec);
  std::vector<std::string> entries = {
      "PATH=/usr/bin:/bin",
      "HOME=" + (root / "home").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "GDK_BACKEND=x11",
      marker.entry(),
  };
  for (const char* name : kInherited)
    if (const char* value = std::getenv(name)) entries.push_back(std::string(name) + "=" + value);
  for (const auto& entry : env) {
    // The name keeps its '=', so "HOME=" cannot match a longer name. "TMPDIR=" is as long as its
    // name: the old entry goes and none is added. An entry needs the sign, since without it npos +
    // 1 wraps to 0 and the empty name matches every entry.
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(name); });
    if (entry.size() > name.size()) entries.push_back(entry);
  }
  // These pointers look into the strings of `entries`, which must not change or go before the
  // spawn.
  std::vector<char*> envp;
  for (auto& e : entries)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string err_file = (root / "stderr").string();
  // O_TRUNC empties the file at each start, so two shells under one root share it and the later
  // start drops what the earlier one wrote.
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (command.empty()) command.push_back(OSTRIN_EXE);
  std::vector<char*> argv;
  for (auto& argument : command)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Returns an error number instead of setting errno. With pid_ at -1, wait_exit() gives none at
  // once and the destructor sends no signal.
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ShellProcess::~ShellProcess() {
  // A stored code means the child was reaped, and its pid may belong to another process by now.
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ShellProcess::wait_exit(std::chrono::milliseconds limit) {
  if (code_ || pid_ <= 0) return code_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return code_;
    }
    // Checked after waitpid, so a limit of 0 still asks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ShellProcess::err() const {
  return read_file(root_ / "stderr");
}

void close_and_expect_clean_end(XDisplay& x, ShellProcess& shell, const ShownWindow& window) {
  ASSERT_NE(window.id, 0u);
  x.request_close(window.id);
  EXPECT_EQ(shell.wait_exit(std::chrono::seconds(30)), 0) << shell.err();
  // The shell carries the marker itself, so this comes after its exit.
  EXPECT_EQ(wait_until_unmarked(shell.marker, std::chrono::seconds(10)), std::vector<int>{});
}

std::filesystem::path shell_log(const std::filesystem::path& root) {
  return root / "state" / "com.brackenfold.ostrin" / "logs" / "shell.log";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool wait_for_text(const std::filesystem::path& file, const std::string& needle,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec) && read_file(file).find(needle) != std::string::npos)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::size_t count_text(const std::filesystem::path& file, const std::string& needle) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return 0;
  const std::string text = read_file(file);
  std::size_t count = 0;
  // Steps by one character, so overlapping matches count: "aa" is found twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

}  // namespace ostrin::test
