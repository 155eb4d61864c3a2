// The logging front end every module logs through, facilities included. A record is handed
// to the installed sink only when its level is within the process-wide maximum and the sink
// keeps it; nothing is formatted before that. Until a sink is installed nothing is recorded.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostrin {

enum class Level : int { Off = 0, Error, Warn, Info, Debug, Trace };

/// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

/// Where records go. Both calls come from any thread and must not throw.
class LogSink {
 public:
  virtual ~LogSink() = default;
  /// Whether a record of this level and target is written at all; cheap.
  virtual bool keeps(Level level, std::string_view target) const noexcept = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) noexcept = 0;
};

namespace log {

/// Installs the process-wide sink for the rest of the process and raises the maximum level
/// to Info. False (and `sink` dropped) when one is installed already.
bool install_sink(std::unique_ptr<LogSink> sink) noexcept;

/// Off until a sink is installed, then Info.
Level max_level() noexcept;

/// Whether a record would be written; no clock, no formatting.
bool enabled(Level level, std::string_view target) noexcept;

/// Hands a formatted record to the sink (nothing when none is installed).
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

/// An optional value in log lines: "Some({value})" or "None".
template <class T>
std::string optional_text(const T& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace ostrin
