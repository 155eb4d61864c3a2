// The tests' own Windows programs mark themselves for the tests' process marker: started with
// OSTRIN_TEST_MARK set, a program appends "{process id} {creation time}" to the file the
// variable names (see ProcessMarker).
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ostrin::test {

/// Registers this process in the marker's file, in one write: the tests read the file while
/// other processes append to it.
inline void register_marker() {
  const char* file = std::getenv("OSTRIN_TEST_MARK");
  if (file == nullptr || *file == '\0') return;
  FILETIME created, exited, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto time = (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  const std::string line =
      std::to_string(::GetCurrentProcessId()) + " " + std::to_string(time) + "\n";
  std::ofstream(file, std::ios::app | std::ios::binary).write(line.data(), line.size());
}

}  // namespace ostrin::test
