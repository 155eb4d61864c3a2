/*
 * Two process-wide atomics, a maximum level and a sink pointer, gate records without a mutex; a
 * sink, once set, is never replaced or freed.
 */
#include "facility/logging.h"

#include <atomic>

namespace ostrin {
namespace {

std::atomic<Level> g_max_level{Level::Off};
std::atomic<LogSink*> g_sink{nullptr};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

namespace log {

bool install_sink(std::unique_ptr<LogSink> sink) noexcept {
  LogSink* expected = nullptr;
  // The swap succeeds only from null; a losing sink stays with its unique_ptr and is destroyed.
  if (!g_sink.compare_exchange_strong(expected, sink.get())) return false;
  sink.release();  // owned by the process from now on
  g_max_level.store(Level::Info);
  return true;
}

Level max_level() noexcept {
  // A relaxed load may show Info before the sink pointer is visible, so callers also test for
  // null.
  return g_max_level.load(std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) noexcept {
  // With the maximum at Info (3), Debug (4) stops here.
  if (level > max_level()) return false;
  LogSink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->keeps(level, target);
}

// Does not ask keeps(); at() has done so through enabled().
void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (level > max_level()) return;
  if (LogSink* sink = g_sink.load(std::memory_order_acquire)) sink->write(level, target, message);
}

}  // namespace log
}  // namespace ostrin
