// The shell's log: one process-wide file logger (shell.log with one older generation) and
// the small front end every module logs through.
//
// Records pass a filter before anything is formatted: Error and Warn always, Info only for
// the shell's own targets ("ostrin..."), the child targets ("child.<kind>") and the updater,
// Debug and Trace never. Until `log::install` succeeds nothing is recorded at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "facility/fd.h"

namespace ostrin {

enum class Level : int { Off = 0, Error, Warn, Info, Debug, Trace };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

/// Target under which the updater facility logs; its Info lines are kept.
inline constexpr std::string_view kUpdaterLogTarget = "updater";

/// UTC time to the second, "YYYY-MM-DDTHH:MM:SS"; empty outside the years 0 to 9999.
std::string log_stamp(std::chrono::sys_seconds time);

/// Appends one line per record to `<folder>/shell.log`, moving it to shell.log.1 once it
/// holds 5 MiB. Thread-safe. Failures to write go to standard error, never to the caller.
class ShellLog {
 public:
  static constexpr std::uint64_t kRotateAt = 5'242'880;

  /// Creates `folder` and opens shell.log in it for appending. Error: the system's text.
  static std::expected<std::unique_ptr<ShellLog>, std::string> open(
      const std::filesystem::path& folder);

  /// Whether a record of this level and target is written at all.
  static bool keeps(Level level, std::string_view target) noexcept;

  /// Filters, stamps and writes one record.
  void log(Level level, std::string_view target, std::string_view message) noexcept;
  void flush() noexcept;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  ShellLog(std::filesystem::path path, UniqueFd fd, std::uint64_t size);
  void write_line(const std::string& line) noexcept;

  std::filesystem::path path_;
  std::filesystem::path rotated_;
  std::mutex mutex_;
  UniqueFd fd_;  // closed between a rotation and the next line
  std::uint64_t size_ = 0;
};

namespace log {

/// Installs the process-wide ShellLog in `folder` and raises the maximum level to Info.
/// On failure writes "ostrin: 日志开不了 {folder}：{error}" to standard error and leaves
/// logging off for the whole run. Returns whether a logger is installed.
bool install(const std::filesystem::path& folder) noexcept;

/// Off until `install` succeeded, then Info.
Level max_level() noexcept;

/// Whether a record would be written; cheap: no clock, no formatting.
bool enabled(Level level, std::string_view target) noexcept;

/// Hands a formatted record to the installed logger (nothing when none is installed).
void write(Level level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target))
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Info, target, format, std::forward<Args>(args)...);
}

}  // namespace log
}  // namespace ostrin
