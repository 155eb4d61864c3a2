/*
 * Splits URLs into the parts that decide their origin. origin_of relies on Boost.URL's strict
 * parse and gives none for what that refuses, while scheme_of scans the text by hand, so a
 * malformed URL can still yield its scheme. origin_text combines the two for log lines.
 */
#include "facility/url.h"

#include <boost/url/parse.hpp>

namespace ostrin {
namespace {

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  std::uint32_t port = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(digit - '0');
    // Tested after every digit, so port never exceeds 655359 and cannot overflow: "70000" passes
    // at 7000 and is refused at 70000.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  Origin origin{ascii_lower(parsed->scheme()), ascii_lower(parsed->encoded_host()), 0};
  if (origin.scheme == "file") return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty()) {
    const auto port = parse_port(parsed->port());
    if (!port) return std::nullopt;
    origin.port = *port;
  } else {
    origin.port = default_port(origin.scheme);
  }
  return origin;
}

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "-";
  const std::string_view scheme = url.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return "-";
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "-";
  return ascii_lower(scheme);
}

std::string origin_text(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  const std::string host =
      parsed && !parsed->encoded_host().empty() ? std::string(parsed->encoded_host()) : "-";
  return scheme_of(url) + "://" + host;
}

}  // namespace ostrin
