// The Windows tests' child processes: the test program started again in another mode, its
// output read line by line with a deadline, its input held open until the test closes it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "facility/win/system.h"

namespace ostrin::test {

class Child {
 public:
  /// Starts this program again with `arguments`; fails the calling test when it cannot.
  static std::optional<Child> start(const std::vector<std::wstring>& arguments);
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child();  // ends the child if it still runs

  /// Its next line of output without the line end; none at the end of its output, or when no
  /// whole line came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  /// Closes its input: the end of input it may be waiting for.
  void close_input() { input_.reset(); }
  /// Ends it with TerminateProcess and waits until it is gone.
  void kill();
  /// Its exit code once it has ended, within `timeout`.
  std::optional<DWORD> wait(std::chrono::milliseconds timeout);
  HANDLE process() const { return process_.get(); }

 private:
  Child() = default;
  win::UniqueHandle process_, input_, output_, read_done_;
  std::string pending_;
  bool ended_ = false;
};

/// The arguments of this process's own command line after the program name.
std::vector<std::wstring> own_arguments();

/// Writes `line` and a line end to this process's standard output, unbuffered.
void say(std::string_view line);

/// Blocks until this process's standard input ends.
void wait_for_end_of_input();

}  // namespace ostrin::test
