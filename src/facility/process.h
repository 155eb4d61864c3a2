// Child processes that run as jobs: each program runs under the job helper `ostrin-job`,
// which keeps it and everything it starts in one job. Terminating the job, the end of the
// program and the death of the shell each leave no process of the job behind; should the
// helper itself be killed from outside, the shell ends what its job left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "facility/task.h"

namespace ostrin {

/// Changes to the shell's environment for a child: `removals` first, then `settings` in
/// order (a later setting of a name replaces an earlier one).
struct EnvChanges {
  std::vector<std::string> removals;
  std::vector<std::pair<std::string, std::string>> settings;

  /// Adds a setting; it replaces any earlier one of the same name.
  void set(std::string name, std::string value);
  /// The value set for `name`, if any.
  const std::string* find(std::string_view name) const;
};

/// What to run.
struct ProcessSpec {
  std::filesystem::path program;  // relative: from the shell's working folder, never PATH
  std::vector<std::string> arguments;
  EnvChanges env;
  std::filesystem::path folder;  // empty: the shell's own
};

/// The value of this process's environment variable `name`, as UTF-8; none when it is unset.
std::optional<std::string> environment_variable(std::string_view name);

/// The running executable; none when the system cannot tell.
std::optional<std::filesystem::path> own_executable();

/// The folder of the running executable; none when the system cannot tell.
std::optional<std::filesystem::path> own_folder();

/// The file `name` of the shell's for an executable in `folder`: beside it (the build tree, a
/// self-updated copy), else where an installed package keeps the shell's private files
/// ("../libexec/ostrin"). When neither exists, the one beside it, so that the failure to open
/// it names that place.
std::filesystem::path installed_file_in(const std::filesystem::path& folder,
                                        const std::string& name);

/// The job helper "ostrin-job" for an executable in `folder` (see installed_file_in).
std::filesystem::path job_helper_in(const std::filesystem::path& folder);

/// The job helper of the running executable.
std::filesystem::path default_job_helper();

/// The shell's end of a child's standard input; closing or dropping it gives the program end
/// of file.
class InputPipe {
 public:
  struct Native;  // the system's end of the pipe
  explicit InputPipe(std::unique_ptr<Native> native = nullptr);
  InputPipe(InputPipe&&) noexcept;
  InputPipe& operator=(InputPipe&&) noexcept;
  ~InputPipe();

  /// Whether it is still open.
  explicit operator bool() const noexcept;
  void close() noexcept;

 private:
  std::unique_ptr<Native> native_;
};

/// One running job. Dropping a job that has not been seen to end terminates it and reaps
/// it (a short block); a moved-from job does nothing. Not thread-safe: one task uses it.
class Job {
 public:
  struct Native;  // the system's handles on the job
  explicit Job(std::unique_ptr<Native> native);
  Job(Job&&) noexcept;
  Job& operator=(Job&&) = delete;
  ~Job();

  /// The program's process id.
  std::uint32_t pid() const;

  /// Asks the helper to kill every process of the job. Error: the system's text.
  std::expected<void, std::string> terminate();
  /// Kills the helper itself, for a helper that does not end its job; `ended` then ends
  /// what the job left behind.
  void kill_helper();

  /// Completes once the job ended (within milliseconds): the program's exit code, or none
  /// when a signal ended it. Every failure is a value (the system's text), never an
  /// exception; cancellation too. When the helper was killed from outside, what the job
  /// left behind is ended first.
  Task<std::expected<std::optional<int>, std::string>> ended();

 private:
  std::unique_ptr<Native> native_;
};

/// The shell's end of a child's standard output or standard error.
class OutputPipe {
 public:
  struct Stream;  // the system's end of the pipe, read through the executor
  explicit OutputPipe(std::unique_ptr<Stream> stream);
  OutputPipe(OutputPipe&&) noexcept;
  ~OutputPipe();

  /// Up to `buffer.size()` bytes: their count, 0 at the end of the stream, or the system's
  /// error text. Cancellable.
  Task<std::expected<std::size_t, std::string>> read_some(std::span<char> buffer);

 private:
  std::unique_ptr<Stream> pipe_;
};

struct StartedJob {
  Job job;
  InputPipe input;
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
