// The marked processes on Windows: the programs that registered in the marker's file (see
// ProcessMarker) and still run.
#include "support/support.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <sstream>

#include "facility/process.h"
#include "facility/win/system.h"

namespace ostrin::test {

namespace {

// The creation time of `process` as one number; 0 when it cannot be read.
std::uint64_t creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Whether process `pid`, created at `created`, still runs: a reused id has another creation
// time (Wine reuses ids at once).
bool running(DWORD pid, std::uint64_t created) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  const bool alive =
      ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT && creation_time(process) == created;
  ::CloseHandle(process);
  return alive;
}

}  // namespace

ProcessMarker::ProcessMarker() {
  static const TempDir folder;  // the markers' files, removed when the tests end
  static std::atomic<int> counter{0};
  value = (folder / (std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter) +
                     "-" + std::to_string(std::random_device{}())))
              .string();
}

std::vector<int> marked_processes(const ProcessMarker& marker) {
  std::string lines = read_file(marker.value);
  lines.resize(lines.rfind('\n') + 1);  // a line still being written is not one yet
  std::istringstream in(lines);
  std::vector<int> found;
  DWORD pid = 0;
  std::uint64_t created = 0;
  while (in >> pid >> created)
    if (running(pid, created)) found.push_back(static_cast<int>(pid));
  return found;
}

ProcessSpec reading_child(const std::filesystem::path& folder) {
  return {OSTRIN_TEST_CHILD, {"echo"}, {}, folder};
}

std::string missing_program_text(const std::filesystem::path& program) {
  const bool folder = std::filesystem::is_directory(program.parent_path());
  return win::error_text(folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
}

bool kill_process(int pid) {
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool ended = ::TerminateProcess(process, 1) != 0;
  ::CloseHandle(process);
  return ended;
}

std::string killed_code() {
  return "Some(1)";
}

}  // namespace ostrin::test
