// Owned POSIX file descriptors, the loops every descriptor user needs, and the one place
// errno becomes text. For the POSIX side of the facilities and Linux-only tests.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "facility/file.h"

namespace ostrin {

/// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

/// Owns one file descriptor; closes it on destruction. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

/// Reads `fd` (blocking) until end of file. Error: the system's text.
std::expected<std::string, std::string> read_to_end(int fd);

/// Writes all of `bytes` to `fd` (blocking), however many calls it takes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

struct Pipe {
  UniqueFd read, write;
};
/// A pipe whose ends close on exec.
std::expected<Pipe, std::string> make_pipe();

/// sync_folder for `path` below the open folder `root` ("" is `root` itself).
std::expected<void, std::string> sync_folder_at(int root, const std::filesystem::path& path,
                                                Links links = Links::Follow);

}  // namespace ostrin
