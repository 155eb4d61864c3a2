/*
 * Holds a loopback port from construction to destruction. The constructor pairs one Winsock start
 * with one socket, and the destructor releases both in reverse order.
 */
#include "support/win.h"

#include <winsock2.h>

#include <stdexcept>

namespace ostrin::test {

namespace {

// Winsock, started for the socket's lifetime (the calls are counted).
void start_winsock() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("no Winsock");
}

}  // namespace

LoopbackPort::LoopbackPort(bool listening)
    : socket_((start_winsock(), ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))) {
  const SOCKET handle = socket_;
  // The port stays 0, so bind picks a free one, and getsockname writes it back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  const BOOL exclusive = TRUE;
  if (handle == INVALID_SOCKET ||
      ::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
      ::bind(handle, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && ::listen(handle, 1) != 0) ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // No destructor runs after a throwing constructor, so the Winsock start is undone here, even
    // when no socket was made.
    if (handle != INVALID_SOCKET) ::closesocket(handle);
    ::WSACleanup();
    throw std::runtime_error("no loopback port");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackPort::~LoopbackPort() {
  ::closesocket(socket_);
  ::WSACleanup();
}

}  // namespace ostrin::test
