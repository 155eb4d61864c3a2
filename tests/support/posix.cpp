/*
 * Holds loopback ports in the states a test needs: listening, bound only, or listening with a full
 * backlog. The sockets stay open as long as the object, which keeps the port taken.
 */
#include "support/posix.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace ostrin::test {

LoopbackPort::LoopbackPort(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address starts with port 0, so the kernel picks a free one, and getsockname writes it back
  // into the same structure.
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && ::listen(fd_.get(), 1) != 0) ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no loopback port");
  port_ = ntohs(address.sin_port);
}

LoopbackPort LoopbackPort::never_accepting() {
  // Bound without listening, so that the backlog can be set to 0 below.
  LoopbackPort held(false);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(held.port_);
  held.filler_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A backlog of 0 holds one connection: the filler's, never accepted.
  if (::listen(held.fd_.get(), 0) != 0 || !held.filler_ ||
      ::connect(held.filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("no loopback port with a full backlog");
  return held;
}

}  // namespace ostrin::test
