// Helpers shared by the test suites.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrin {
struct ProcessSpec;
}

namespace ostrin::test {

/// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

/// The process-wide shell.log that the test main installed.
std::filesystem::path test_log_file();

/// Lines the process-wide log received since construction.
class LogTail {
 public:
  LogTail();
  std::vector<std::string> lines() const;
  /// Lines whose text after the stamp contains `needle`.
  std::vector<std::string> matching(const std::string& needle) const;

 private:
  std::uintmax_t start_;
};

// Processes (Linux: /proc, support/processes_linux.cpp; Windows: support/processes_win.cpp).

/// A name=value pair unique to this call, for a child's environment: every process started
/// with it (and everything those start) can be found in the process table.
/// Windows cannot read another process's environment: there the value names a file to which
/// a program of the tests' own (fake_cirrix, test_child) appends its process id and creation
/// time when it starts with the marker set, so only such programs are found.
struct ProcessMarker {
  ProcessMarker();
  std::string name = "OSTRIN_TEST_MARK";
  std::string value;
  std::string entry() const { return name + "=" + value; }
};

/// Live processes (zombies excluded) whose environment holds the marker.
std::vector<int> marked_processes(const ProcessMarker& marker);

/// Waits up to `limit` until at least `count` live processes hold the marker (a process in
/// the middle of an exec may briefly read as unmarked); how many do.
std::size_t wait_until_marked(const ProcessMarker& marker, std::size_t count,
                              std::chrono::milliseconds limit);

/// Waits up to `limit` until no live process holds the marker; those still there.
std::vector<int> wait_until_unmarked(const ProcessMarker& marker, std::chrono::milliseconds limit);

/// A child in `folder` that reads its input until it ends and prints nothing of its own: a
/// service's stand-in ("exec cat" by /bin/sh; the tests' test_child "echo" on Windows).
ProcessSpec reading_child(const std::filesystem::path& folder);

/// The system's text for a start of `program`, which is not there (Windows tells a missing
/// folder from a missing file).
std::string missing_program_text(const std::filesystem::path& program);

/// Ends process `pid` at once, as a crash would (SIGKILL; TerminateProcess); whether it could.
bool kill_process(int pid);
/// The exit code the shell logs for a process that kill_process ended: "None" where a signal
/// ended it (Linux), "Some(1)" on Windows (the code TerminateProcess gives it).
std::string killed_code();

/// A log line without its time stamp: "WARN ostrin::state state.unreadable ...".
std::string without_stamp(const std::string& line);
/// Each line without its time stamp.
std::vector<std::string> unstamped(const std::vector<std::string>& lines);

/// What process `pid` holds in memory, in kB, of the files mapped into it whose path contains
/// `name`: the sum of their mappings' Rss in /proc/<pid>/smaps.
std::size_t resident_kb(int pid, const std::string& name);

}  // namespace ostrin::test
