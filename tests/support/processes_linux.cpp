// The process table as Linux shows it in /proc.
#include "support/support.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

#include "facility/process.h"

namespace ostrin::test {

// The counter separates markers within one test process, the process id separates concurrent ones,
// and the random number covers an id that the system has used again.
ProcessMarker::ProcessMarker() {
  static std::atomic<int> counter{0};
  value = std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
          std::to_string(std::random_device{}());
}

std::vector<int> marked_processes(const ProcessMarker& marker) {
  const std::string wanted = marker.entry();
  std::vector<int> found;
  // With the error code, a /proc that can't be opened gives an empty result instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Only the directories named by a number are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A zombie's environment reads empty; so does a process that is gone by now.
    const std::string env = read_file(entry.path() / "environ");
    std::size_t start = 0;
    while (start < env.size()) {
      std::size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      // Compares whole NUL-terminated entries, so a value ending in 1 doesn't match one ending in
      // 10. For "A=1", NUL, "M=2", NUL the entries start at 0 and 4, and the loop ends at 8.
      if (env.compare(start, end - start, wanted) == 0) {
        found.push_back(std::stoi(pid));
        break;
      }
      start = end + 1;
    }
  }
  return found;
}

std::size_t resident_kb(int pid, const std::string& name) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  if (!smaps)
    throw std::runtime_error("cannot read the memory map of process " + std::to_string(pid));
  // "start-end perms offset dev inode [path]" opens each mapping; "Rss:  N kB" is one of its
  // fields.
  const std::regex mapping(R"(^[0-9a-f]+-[0-9a-f]+ .*)");
  std::size_t total = 0;
  // Carries the last mapping's verdict on to the field lines below it, so only the Rss of mappings
  // whose opening line contains `name` is added.
  bool counted = false;
  for (std::string line; std::getline(smaps, line);) {
    if (std::regex_match(line, mapping))
      counted = line.find(name) != std::string::npos;
    else if (counted && line.starts_with("Rss:"))
      total += std::stoul(line.substr(4));
  }
  return total;
}

ProcessSpec reading_child(const std::filesystem::path& folder) {
  // exec replaces the shell with cat, so the process started is itself the one reading, until its
  // input ends.
  return {"/bin/sh", {"-c", "exec cat"}, {}, folder};
}

std::string missing_program_text(const std::filesystem::path&) {
  return "No such file or directory";
}

bool kill_process(int pid) {
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::string killed_code() {
  return "None";
}

}  // namespace ostrin::test
