/*
 * Builds the doorbell on an eventfd whose counter is raised by ringing and never read. Waiting
 * only watches for readability, so a ring that comes before the wait completes it too, and several
 * waits can see the same ring.
 */
#include "facility/handoff.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "facility/fd.h"

namespace ostrin {

struct Doorbell::Native {
  UniqueFd fd;  // an eventfd
};

Doorbell::Doorbell(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Doorbell::Doorbell(Doorbell&&) noexcept = default;
Doorbell::~Doorbell() = default;

std::expected<Doorbell, std::string> Doorbell::make() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::unexpected(errno_text(errno));
  return Doorbell(std::make_unique<Native>(std::move(fd)));
}

void Doorbell::ring() noexcept {
  // An eventfd takes writes of a 64-bit integer, hence the fixed width.
  const std::uint64_t one = 1;
  // A full counter makes the write fail, but the descriptor is then readable already, so the bell
  // still counts as rung.
  [[maybe_unused]] ssize_t n = ::write(native_->fd.get(), &one, sizeof one);
}

Task<> Doorbell::wait() const {
  // A descriptor of its own: the stream descriptor closes what it holds.
  const int watched = ::fcntl(native_->fd.get(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "eventfd");
  // The duplicate shares the counter, so ringing the original wakes it.
  asio::posix::stream_descriptor bell(co_await asio::this_coro::executor, watched);
  // Never read: once rung, the eventfd stays readable.
  co_await bell.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

}  // namespace ostrin
