/*
 * Words the failures of a transfer, gathers a response body within its limits, and sets up the two
 * kinds of client. A body is announced first, then appended piece by piece, then ended; the
 * announced length feeds the observer, the completeness check and the interruption text.
 */
#include "facility/http.h"

#include <fmt/format.h>

#include "build_config.h"
#include "facility/http_body.h"

namespace ostrin {

namespace http_body {

std::string too_large_text(std::size_t max_bytes) {
  return fmt::format("the response is larger than {} bytes", max_bytes);
}

// With 512 bytes received, 2048 announced and the cause "reset", this gives "the transfer was
// interrupted after 512 of 2048 bytes (reset)".
std::string interrupted_text(std::size_t received, std::optional<std::uint64_t> announced,
                             std::string_view cause) {
  std::string text =
      announced
          ? fmt::format("the transfer was interrupted after {} of {} bytes", received, *announced)
          : fmt::format("the transfer was interrupted after {} bytes", received);
  if (!cause.empty()) text += fmt::format(" ({})", cause);
  return text;
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  return fmt::format("timed out after {} ms", limit.count());
}

std::string no_connection_text(std::chrono::milliseconds connect_timeout) {
  return fmt::format("no connection within {} ms", connect_timeout.count());
}

std::string stalled_text(std::chrono::seconds stall_limit) {
  return fmt::format("no data for {} s", stall_limit.count());
}

std::string too_many_redirects_text() {
  return fmt::format("more than {} redirects", kMaxRedirects);
}

std::expected<void, std::string> ResponseBody::announce(std::optional<std::uint64_t> length) {
  announced_ = length;
  // Checked before reserving, so an oversized announcement allocates nothing and the cast below
  // cannot truncate.
  if (length && *length > max_bytes_) return std::unexpected(too_large_text(max_bytes_));
  // One allocation for an announced body, not a doubling up to twice the limit.
  if (length) bytes_.reserve(static_cast<std::size_t>(*length));
  return {};
}

std::expected<void, std::string> ResponseBody::append(std::string_view piece) {
  // The held bytes never exceed the limit, so the subtraction cannot wrap, as a sum could. With a
  // limit of 100 and 90 held, a piece of 10 fits and one of 11 is refused whole.
  if (piece.size() > max_bytes_ - bytes_.size()) return std::unexpected(too_large_text(max_bytes_));
  bytes_.append(piece);
  if (observer_) observer_(piece.size(), announced_);
  return {};
}

std::expected<std::string, std::string> ResponseBody::end() {
  // Without an announced length, whatever arrived counts as complete here; the transport has to
  // detect a body cut short.
  if (announced_ && bytes_.size() < *announced_) return std::unexpected(interrupted({}));
  // Moves the bytes out, so the size and the interruption text mean nothing afterwards.
  return std::move(bytes_);
}

std::string ResponseBody::interrupted(std::string_view cause) const {
  return interrupted_text(bytes_.size(), announced_, cause);
}

}  // namespace http_body

std::string http_status_text(long status) {
  return fmt::format("HTTP status {}", status);
}

std::expected<HttpClient, std::string> make_dist_client(std::string_view version) {
  return HttpClient::make({.user_agent = fmt::format("{}/{}", build::kProductName, version),
                           .connect_timeout = std::chrono::seconds(10),
                           .use_proxy = true});
}

std::expected<HttpClient, std::string> make_local_client() {
  return HttpClient::make({.user_agent = {}, .connect_timeout = {}, .use_proxy = false});
}

Task<std::expected<HttpResponse, std::string>> HttpClient::get(
    std::string url, std::size_t max_bytes, std::chrono::milliseconds limit) const {
  // The empty stall limit is zero, which means none.
  return get(std::move(url),
             GetOptions{.max_bytes = max_bytes, .limit = limit, .stall_limit = {}, .observer = {}});
}

}  // namespace ostrin
