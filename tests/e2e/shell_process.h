// The real shell binary, started for an end-to-end test in a folder of its own, on the test's
// display and session bus.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace ostrin::test {

class XDisplay;
struct ShownWindow;

class ShellProcess {
 public:
  /// Starts the shell with HOME, the XDG folders and TMPDIR under `root`, and `env` added
  /// ("NAME=value"; "NAME=" with nothing after the sign removes an inherited variable).
  /// `command` runs in its place when given (a script that runs the shell, say).
  ShellProcess(const std::filesystem::path& root, const std::vector<std::string>& env = {},
               std::vector<std::string> command = {});
  ~ShellProcess();  // kills it if it still runs
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  int pid() const { return pid_; }
  /// Its exit code (-1 for a signal), or none when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  /// Its standard error so far.
  std::string err() const;

  const ProcessMarker marker;  // every process it starts carries it

 private:
  std::filesystem::path root_;
  int pid_ = -1;
  std::optional<int> code_;
};

/// Asks `window` (the shell's main window) to close and expects `shell` to end with 0 within
/// 30 s and to leave no process of its own behind.
void close_and_expect_clean_end(XDisplay& x, ShellProcess& shell, const ShownWindow& window);

/// The shell's log under `root`.
std::filesystem::path shell_log(const std::filesystem::path& root);
/// Waits up to `limit` until `file` holds `needle`; whether it does.
bool wait_for_text(const std::filesystem::path& file, const std::string& needle,
                   std::chrono::milliseconds limit);
/// Waits up to `limit` until `done` holds, asking every 20 ms; whether it does.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
/// How many times `file` holds `needle`.
std::size_t count_text(const std::filesystem::path& file, const std::string& needle);

}  // namespace ostrin::test
