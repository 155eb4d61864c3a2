// URL rules shared by the shell and the host, as a browser reads an address. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrin {

/// `text` with ASCII letters in lower case.
std::string ascii_lower(std::string_view text);

/// A port written as decimal digits (none is no port); none when it is above 65535 or holds
/// anything but digits.
std::optional<std::uint16_t> parse_port(std::string_view digits);

/// The (scheme, host, port) of a URL, scheme and host in lower case, the scheme's default
/// port when none is written.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

/// The origin of `url`; none (opaque) for a URL without a host, such as mailto:, data:,
/// file: or blob: ones, and for text that is no URL.
std::optional<Origin> origin_of(std::string_view url);

/// The scheme of `url` in lower case, as a browser reads it also from a URL it would refuse
/// otherwise ("data:text/html,<b>"); "-" for text that has none.
std::string scheme_of(std::string_view url);

/// "{scheme}://{host}" of `url` for a log line, "-" for a part it lacks.
std::string origin_text(std::string_view url);

}  // namespace ostrin
