/*
 * Gives the suites temporary folders, whole-file access, views of the log and waits on marked
 * processes. A LogTail remembers only the log's size at construction and rereads the file on each
 * call, so several can overlap. Both waits poll marked_processes, which each platform implements
 * its own way.
 */
#include "support/support.h"

#ifndef _WIN32
#include <stdlib.h>
#endif

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace ostrin::test {

TempDir::TempDir() {
#ifdef _WIN32
  // A new folder of a random name; the user's temporary folder is the user's own.
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    auto candidate =
        std::filesystem::temp_directory_path() / ("ostrin-test-" + std::to_string(random()));
    // False means the name already exists, so only a folder made here is taken, and later removed;
    // otherwise another name is tried.
    if (std::filesystem::create_directory(candidate)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("no new temporary folder");
#else
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrin-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened reads as an empty string.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

LogTail::LogTail() {
  std::error_code ec;
  start_ = std::filesystem::file_size(test_log_file(), ec);
  // On failure file_size returns the largest value, which would hide every later line.
  if (ec) start_ = 0;
}

std::vector<std::string> LogTail::lines() const {
  const std::string all = read_file(test_log_file());
  std::vector<std::string> out;
  // A log now shorter than the start gives no lines; substr would throw there.
  std::istringstream in(all.size() > start_ ? all.substr(start_) : std::string());
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

std::vector<std::string> LogTail::matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (without_stamp(line).find(needle) != std::string::npos) out.push_back(line);
  return out;
}

std::string without_stamp(const std::string& line) {
  const auto space = line.find(' ');
  // The stamp ends at the first space; a line without one is returned whole.
  return space == std::string::npos ? line : line.substr(space + 1);
}

std::vector<std::string> unstamped(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    out.push_back(without_stamp(line));
  return out;
}

std::size_t wait_until_marked(const ProcessMarker& marker, std::size_t count,
                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t found = marked_processes(marker).size();
    // The count is taken before the deadline is checked, so even a limit of zero returns a real
    // count.
    if (found >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<int> wait_until_unmarked(const ProcessMarker& marker, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = marked_processes(marker);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ostrin::test
