#include "facility/fd.h"

#include <unistd.h>

#include <system_error>

namespace ostrin {

std::string errno_text(int err) {
  return std::system_category().message(err);
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace ostrin
