// Test helpers that hold POSIX descriptors: for the Linux-only tests.
#pragma once

#include <cstdint>

#include "facility/fd.h"

namespace ostrin::test {

/// A port on 127.0.0.1 held for the test: listening (a port that is taken) or only bound
/// (a port that refuses connections).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening);
  /// A listening port whose backlog one connection of its own fills: the kernel drops every
  /// later attempt's SYN, so a connection to it is never made (nor refused).
  static LoopbackPort never_accepting();
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  UniqueFd filler_;  // the connection that fills the backlog
};

}  // namespace ostrin::test
