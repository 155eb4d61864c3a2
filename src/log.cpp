/*
 * Turns log records into single lines of text and appends them to a file, moving that file aside
 * when it has grown to its limit. A record passes the filter and is stamped and joined without a
 * lock; write_line then takes the mutex, which guards the open file and its byte count together.
 * The folder and file are opened before the object is built and handed to the logging front end.
 * Whatever fails on the way is reported on standard error, since the log cannot record its own
 * trouble.
 */
#include "log.h"

#include <cstdio>

namespace ostrin {
namespace {

// Compared as prefixes, so "ostrin" also keeps a target such as "ostrin::startup".
constexpr std::string_view kKeptInfoPrefixes[] = {"ostrin", "child.", kUpdaterLogTarget};

void to_stderr(const std::string& text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string log_stamp(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so times before 1970 keep their right day: one second before the
  // epoch gives 1969-12-31 and a clock of 23:59:59.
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
  if (auto made = make_folders(folder); !made) return std::unexpected(made.error());
  auto path = folder / "shell.log";
  auto file = AppendFile::open(path);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<ShellLog>(new ShellLog(std::move(path), std::move(*file)));
}

ShellLog::ShellLog(std::filesystem::path path, AppendFile file)
    : path_(std::move(path)), file_(std::move(file)), size_(file_->size_at_open()) {
  rotated_ = path_;
  rotated_.replace_extension("log.1");
}

bool ShellLog::filter(Level level, std::string_view target) noexcept {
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

void ShellLog::write(Level level, std::string_view target, std::string_view message) noexcept {
  if (!filter(level, target)) return;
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
    // Checked before the line is added, so the file may pass the limit by its last line: at
    // 5,242,879 bytes one more line still goes in, and the next one rotates.
    if (file_ && size_ >= kRotateAt) {
      // Closed before the rename because Windows can refuse to move a file that is still open.
      file_.reset();
      if (auto moved = rename_file(path_, rotated_); !moved) error = moved.error();
    }
    // Also reached when an earlier rename or open failed and left no file, so a later record tries
    // to open it again. The count restarts from the size found on disk, which need not be zero.
    if (error.empty() && !file_) {
      if (auto opened = AppendFile::open(path_)) {
        file_.emplace(std::move(*opened));
        size_ = file_->size_at_open();
      } else {
        error = opened.error();
      }
    }
    if (error.empty()) {
      // Counted only when whole: a write that stops part-way leaves the count as it was.
      if (auto written = file_->write(line))
        size_ += line.size();
      else
        error = written.error();
    }
  }
  // Reported after the lock is released, so a slow standard error does not hold up other logging
  // threads.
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
    if (!install_sink(std::move(*opened))) {
      to_stderr(fmt::format("ostrin: 日志开不了 {}：{}\n", folder.string(), "已经装过日志了"));
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace log
}  // namespace ostrin
