// What the system's HTTP clients share: the body of one response, counted against the caller's
// limit and its announced length as it arrives, and the texts of a transfer's failures. For the
// clients' own files; callers see http.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "facility/http.h"

namespace ostrin::http_body {

inline constexpr int kMaxRedirects = 10;
inline constexpr const char* kAbandoned = "the transfer was abandoned";
inline constexpr const char* kInternalFailure = "an internal failure of the transfer";

std::string too_large_text(std::size_t max_bytes);
/// A body that ended before its framing said it would; `cause` is empty when the connection
/// merely closed.
std::string interrupted_text(std::size_t received, std::optional<std::uint64_t> announced,
                             std::string_view cause);
std::string timed_out_text(std::chrono::milliseconds limit);
std::string no_connection_text(std::chrono::milliseconds connect_timeout);
std::string stalled_text(std::chrono::seconds stall_limit);
std::string too_many_redirects_text();

/// The body of one response as it arrives, told to the observer piece by piece. One thread at
/// a time.
class ResponseBody {
 public:
  ResponseBody(std::size_t max_bytes, ChunkObserver observer)
      : max_bytes_(max_bytes), observer_(std::move(observer)) {}

  /// Once the headers are in: the Content-Length, when the response has one. Error: it is over
  /// the limit (refused before the body comes).
  std::expected<void, std::string> announce(std::optional<std::uint64_t> length);
  /// One piece. Error: the body would pass the limit.
  std::expected<void, std::string> append(std::string_view piece);
  /// The body's stream ended. The body, complete only when it holds what Content-Length
  /// announced; else the interrupted transfer's text.
  std::expected<std::string, std::string> end();
  /// The text of the body broken off now for `cause` (empty: the connection merely closed).
  std::string interrupted(std::string_view cause) const;

  std::size_t size() const { return bytes_.size(); }
  std::optional<std::uint64_t> announced() const { return announced_; }

 private:
  std::size_t max_bytes_;
  ChunkObserver observer_;
  std::optional<std::uint64_t> announced_;
  std::string bytes_;
};

}  // namespace ostrin::http_body
