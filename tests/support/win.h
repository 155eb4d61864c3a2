// Test helpers that hold Windows sockets: the Windows side of support/posix.h.
#pragma once

#include <cstdint>

namespace ostrin::test {

/// A port on 127.0.0.1 held for the test, for this program's use only (exclusive address
/// use): listening (a port that is taken) or only bound (a port that refuses connections).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uintptr_t socket_;  // a SOCKET
  std::uint16_t port_ = 0;
};

}  // namespace ostrin::test
