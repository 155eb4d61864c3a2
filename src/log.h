// The shell's log: one process-wide file logger, shell.log with one older generation, behind
// the logging front end (facility/logging.h) that every module logs through.
//
// Kept records: Error and Warn always, Info only for the shell's own targets ("ostrin..."),
// the child targets ("child.<kind>") and the updater, Debug and Trace never.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "facility/file.h"
#include "facility/logging.h"

namespace ostrin {

/// Target under which the updater facility logs; its Info lines are kept.
inline constexpr std::string_view kUpdaterLogTarget = "updater";

/// UTC time to the second, "YYYY-MM-DDTHH:MM:SS"; empty outside the years 0 to 9999.
std::string log_stamp(std::chrono::sys_seconds time);

/// Appends one line per record to `<folder>/shell.log`, moving it to shell.log.1 once it
/// holds 5 MiB. Thread-safe. Failures to write go to standard error, never to the caller.
class ShellLog final : public LogSink {
 public:
  static constexpr std::uint64_t kRotateAt = 5'242'880;

  /// Creates `folder` and opens shell.log in it for appending. Error: the system's text.
  static std::expected<std::unique_ptr<ShellLog>, std::string> open(
      const std::filesystem::path& folder);

  /// The filter: whether a record of this level and target is written at all.
  static bool filter(Level level, std::string_view target) noexcept;

  bool keeps(Level level, std::string_view target) const noexcept override {
    return filter(level, target);
  }
  /// Filters, stamps and writes one record.
  void write(Level level, std::string_view target, std::string_view message) noexcept override;
  /// Returns once a line being written by another thread is complete; nothing is buffered.
  void flush() noexcept;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  ShellLog(std::filesystem::path path, AppendFile file);
  void write_line(const std::string& line) noexcept;

  std::filesystem::path path_;
  std::filesystem::path rotated_;
  std::mutex mutex_;
  std::optional<AppendFile> file_;  // closed between a rotation and the next line
  std::uint64_t size_ = 0;
};

namespace log {

/// Installs the process-wide ShellLog in `folder` and raises the maximum level to Info.
/// On failure writes "ostrin: 日志开不了 {folder}：{error}" to standard error and leaves
/// logging off for the whole run. Returns whether a logger is installed.
bool install(const std::filesystem::path& folder) noexcept;

}  // namespace log
}  // namespace ostrin
