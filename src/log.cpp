#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace ostrin {
namespace {

constexpr std::string_view kKeptInfoPrefixes[] = {"ostrin", "child.", kUpdaterLogTarget};

std::atomic<Level> g_max_level{Level::Off};
std::atomic<ShellLog*> g_log{nullptr};

void to_stderr(const std::string& text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct Opened {
  UniqueFd fd;
  std::uint64_t size;
};

std::expected<Opened, std::string> open_append(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  return Opened{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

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

std::string log_stamp(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return {};
  const hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, unsigned(date.month()),
                     unsigned(date.day()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::expected<std::unique_ptr<ShellLog>, std::string> ShellLog::open(
    const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(errno_text(ec.value()));
  auto path = folder / "shell.log";
  auto opened = open_append(path);
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<ShellLog>(
      new ShellLog(std::move(path), std::move(opened->fd), opened->size));
}

ShellLog::ShellLog(std::filesystem::path path, UniqueFd fd, std::uint64_t size)
    : path_(std::move(path)), fd_(std::move(fd)), size_(size) {
  rotated_ = path_;
  rotated_.replace_extension("log.1");
}

bool ShellLog::keeps(Level level, std::string_view target) noexcept {
  switch (level) {
    case Level::Error:
    case Level::Warn:
      return true;
    case Level::Info:
      for (auto prefix : kKeptInfoPrefixes)
        if (target.starts_with(prefix)) return true;
      return false;
    default:
      return false;
  }
}

void ShellLog::log(Level level, std::string_view target, std::string_view message) noexcept {
  if (!keeps(level, target)) return;
  try {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string line = log_stamp(now);
    line += 'Z';
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += target;
    line += ' ';
    line += message;
    line += '\n';
    write_line(line);
  } catch (...) {
    // Out of memory while building the line: the record is lost, the caller goes on.
  }
}

void ShellLog::write_line(const std::string& line) noexcept {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    if (fd_ && size_ >= kRotateAt) {
      fd_.reset();
      if (::rename(path_.c_str(), rotated_.c_str()) != 0) error = errno_text(errno);
    }
    if (error.empty() && !fd_) {
      if (auto opened = open_append(path_)) {
        fd_ = std::move(opened->fd);
        size_ = opened->size;
      } else {
        error = opened.error();
      }
    }
    if (error.empty()) {
      const ssize_t n = ::write(fd_.get(), line.data(), line.size());
      if (n < 0) {
        error = errno_text(errno);
      } else {
        size_ += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) != line.size()) error = "short write";
      }
    }
  }
  if (!error.empty()) to_stderr(fmt::format("ostrin: 写不进日志 {}：{}\n", path_.string(), error));
}

void ShellLog::flush() noexcept {
  std::lock_guard lock(mutex_);
}

namespace log {

bool install(const std::filesystem::path& folder) noexcept {
  try {
    auto opened = ShellLog::open(folder);
    if (!opened) {
      to_stderr(fmt::format("ostrin: 日志开不了 {}：{}\n", folder.string(), opened.error()));
      return false;
    }
    ShellLog* expected = nullptr;
    if (!g_log.compare_exchange_strong(expected, opened->get())) {
      to_stderr(fmt::format("ostrin: 日志开不了 {}：{}\n", folder.string(), "已经装过日志了"));
      return false;
    }
    opened->release();  // owned by the process from now on
    g_max_level.store(Level::Info);
    return true;
  } catch (...) {
    return false;
  }
}

Level max_level() noexcept {
  return g_max_level.load(std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) noexcept {
  return level <= max_level() && ShellLog::keeps(level, target);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (level > max_level()) return;
  if (ShellLog* logger = g_log.load(std::memory_order_acquire)) logger->log(level, target, message);
}

}  // namespace log
}  // namespace ostrin
