/*
 * Wraps the raw descriptor calls so that callers get whole transfers and owned descriptors, with a
 * failed call's errno returned as text.
 */
#include "facility/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ostrin {

std::string errno_text(int err) {
  return std::system_category().message(err);
}

// Moving an object onto itself keeps its descriptor, since release() has already set fd_ to -1 and
// nothing is closed here.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<std::string, std::string> read_to_end(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the call before any byte arrives is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    // write may take only part: 3 of 10 bytes leaves 7 for the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace ostrin
