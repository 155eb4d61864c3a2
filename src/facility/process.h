// Child processes that run as jobs: each program runs under the job helper `ostrin-job`,
// which keeps it and everything it starts in one job. Terminating the job, the end of the
// program and the death of the shell each leave no process of the job behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "facility/fd.h"
#include "facility/runtime.h"

namespace ostrin {

/// What to run. The environment is the shell's own with `removals` applied, then
/// `settings`, then `extra_settings`, a later setting of a name replacing an earlier one.
struct ProcessSpec {
  std::filesystem::path program;  // a relative path is taken from the shell's folder
  std::vector<std::string> arguments;
  std::vector<std::string> removals;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::pair<std::string, std::string>> extra_settings;
  std::filesystem::path folder;  // empty: the shell's own
};

/// The helper beside the running executable: the folder of /proc/self/exe, "ostrin-job".
std::filesystem::path default_job_helper();

/// One running job. Dropping a job that has not been seen to end terminates it and reaps
/// it (a short block). Not thread-safe: one task uses it.
class Job {
 public:
  Job(UniqueFd pidfd, std::uint32_t pid);
  Job(Job&&) noexcept;
  Job& operator=(Job&&) = delete;
  ~Job();

  /// The program's process id.
  std::uint32_t pid() const { return pid_; }

  /// Asks the helper to kill every process of the job. Error: the system's text.
  std::expected<void, std::string> terminate();

  /// Completes once the job ended (within milliseconds): the program's exit code, or none
  /// when a signal ended it. Error: the system's text when it cannot tell. Cancellable.
  Task<std::expected<std::optional<int>, std::string>> ended();

 private:
  UniqueFd pidfd_;
  std::uint32_t pid_ = 0;
  bool reaped_ = false;
  std::optional<asio::posix::stream_descriptor> watch_;
};

/// The shell's end of a child's standard output or standard error.
class OutputPipe {
 public:
  OutputPipe(Executor executor, UniqueFd fd);

  /// Up to `buffer.size()` bytes: their count, 0 at the end of the stream, or the system's
  /// error text. Cancellable.
  Task<std::expected<std::size_t, std::string>> read_some(std::span<char> buffer);

 private:
  asio::posix::stream_descriptor pipe_;
};

struct StartedJob {
  Job job;
  UniqueFd input;  // closing it gives the program end of file
  OutputPipe output;
  OutputPipe errors;
};

/// Starts `request` under the helper with all three streams piped and no other descriptor of
/// the shell. Process creation happens on one long-lived spawner thread (the helpers' death
/// signal is tied to it); the task awaits it without blocking a worker. Error: the system's
/// text (for example "No such file or directory" for a missing program or folder).
Task<std::expected<StartedJob, std::string>> start_job(ProcessSpec request,
                                                       std::filesystem::path helper);

}  // namespace ostrin
