/*
 * Turns version texts into comparable values and back into text. Version::parse trims whitespace
 * and leaves the rest to parse_trimmed, which reads three release numbers and an optional stage
 * with its number. own_version and min_platform use the same parser but differ on failure: the
 * first gives none, the second stops the program. display and distribution share one stage table,
 * and what either prints for a parsed version parses back to the same value.
 */
#include "version.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "build_config.h"
#include "facility/logging.h"

namespace ostrin {
namespace {

struct StageInfo {
  std::string_view name, display, distribution;
};

// Kept in the order of Stage, whose value info uses as the index: a stage added or moved there
// must be added or moved here too.
constexpr StageInfo kStages[] = {
    {"Dev", "-dev.", ".dev"}, {"Alpha", "-alpha.", "a"}, {"Beta", "-beta.", "b"},
    {"Rc", "-rc.", "rc"},     {"Final", "", ""},         {"Post", "-post.", ".post"},
};

const StageInfo& info(Stage stage) {
  return kStages[static_cast<int>(stage)];
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// The range from tab to carriage return also covers line feed, vertical tab and form feed,
// whatever the locale.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Digits only: a sign, a space or an empty text gives none, and so does overflow.
// 18446744073709551615 is accepted, 18446744073709551616 is not.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The match is exact and lower-case, so "RC" is refused, as is the empty label that "1.9.0-1"
// leaves.
std::optional<Stage> parse_label(std::string_view label) {
  if (label == "dev") return Stage::Dev;
  if (label == "a" || label == "alpha") return Stage::Alpha;
  if (label == "b" || label == "beta") return Stage::Beta;
  if (label == "rc") return Stage::Rc;
  if (label == "post") return Stage::Post;
  return std::nullopt;
}

// Traced with "v1.9.0-rc.2+b5": the "v" and "+b5" go, numeric is "1.9.0", rest is "-rc.2", the
// label "rc." loses its dot and the number is 2.
std::optional<Version> parse_trimmed(std::string_view s) {
  while (!s.empty() && s.front() == 'v')
    s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);

  std::size_t numeric_end = 0;
  while (numeric_end < s.size() && (is_digit(s[numeric_end]) || s[numeric_end] == '.'))
    ++numeric_end;
  // In "1.9.0.post1" the scan above runs over the dot before "post1" too. Giving it back avoids an
  // empty fourth piece.
  while (numeric_end > 0 && s[numeric_end - 1] == '.')
    --numeric_end;
  std::string_view numeric = s.substr(0, numeric_end);
  std::string_view rest = s.substr(numeric_end);

  Version v;
  std::size_t piece = 0;
  while (true) {
    const auto dot = numeric.find('.');
    if (piece == 3) return std::nullopt;
    auto value = parse_u64(numeric.substr(0, dot));
    if (!value) return std::nullopt;
    v.release[piece++] = *value;
    if (dot == std::string_view::npos) break;
    numeric.remove_prefix(dot + 1);
  }
  // Missing pieces are not filled with zeros: "1.9" is refused.
  if (piece != 3) return std::nullopt;
  if (rest.empty()) return v;

  while (!rest.empty() && (rest.front() == '-' || rest.front() == '.'))
    rest.remove_prefix(1);
  std::size_t first_digit = 0;
  while (first_digit < rest.size() && !is_digit(rest[first_digit]))
    ++first_digit;
  // A stage needs its number: "1.9.0-rc" is refused, not read as rc 0.
  if (first_digit == rest.size()) return std::nullopt;
  std::string_view label = rest.substr(0, first_digit);
  while (!label.empty() && label.back() == '.')
    label.remove_suffix(1);
  auto stage = parse_label(label);
  // Takes everything up to the end, so trailing text as in "rc2x" or "rc2.1" fails the parse.
  auto number = parse_u64(rest.substr(first_digit));
  if (!stage || !number) return std::nullopt;
  v.stage = *stage;
  v.number = *number;
  return v;
}

}  // namespace

std::string VersionError::text() const {
  return "看不懂的版本号：" + input;
}

std::expected<Version, VersionError> Version::parse(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  if (auto v = parse_trimmed(s)) return *v;
  return std::unexpected(VersionError{std::string(text)});
}

std::string Version::display() const {
  std::string out = fmt::format("{}.{}.{}", release[0], release[1], release[2]);
  if (stage != Stage::Final) out += fmt::format("{}{}", info(stage).display, number);
  return out;
}

std::string Version::distribution() const {
  std::string out = fmt::format("{}.{}.{}", release[0], release[1], release[2]);
  if (stage != Stage::Final) out += fmt::format("{}{}", info(stage).distribution, number);
  return out;
}

std::string Version::diagnostic() const {
  return fmt::format("Version {{ release: [{}, {}, {}], stage: {}, number: {} }}", release[0],
                     release[1], release[2], info(stage).name, number);
}

std::string diagnostic(const std::optional<Version>& version) {
  return optional_text(version.transform(&Version::diagnostic));
}

Version min_platform() {
  auto v = Version::parse(MIN_PLATFORM);
  if (!v) {
    std::fputs("MIN_PLATFORM 是合法的版本\n", stderr);
    std::abort();
  }
  return *v;
}

std::optional<Version> own_version(std::string_view product_version) {
  // Compared as text first, because "0.0.0" would parse as a valid version.
  if (product_version == "0.0.0") return std::nullopt;
  auto v = Version::parse(product_version);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<Version> own_version() {
  return own_version(build::kVersion);
}

}  // namespace ostrin
