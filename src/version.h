// Platform and shell versions: parsing of PEP 440-style and hyphenated texts, a total order,
// and the display, distribution and diagnostic renderings. Pure values, no I/O.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.h"

namespace ostrin {

/// Compared by position: the pre-release stages come before Final.
enum class Stage : std::uint8_t { Dev, Alpha, Beta, Rc, Final, Post };

/// The input text of a failed parse, unchanged.
struct VersionError {
  std::string input;
  /// "看不懂的版本号：{input}"
  std::string text() const;
  bool operator==(const VersionError&) const = default;
};

struct Version {
  std::array<std::uint64_t, 3> release{};
  Stage stage = Stage::Final;
  std::uint64_t number = 0;

  static std::expected<Version, VersionError> parse(std::string_view text);

  auto operator<=>(const Version&) const = default;
  bool is_prerelease() const { return stage < Stage::Final; }
  /// Whether the release triple alone is lower; stage and number are ignored.
  bool below_by_release(const Version& other) const { return release < other.release; }

  /// 1.9.0, 1.9.0-rc.2, 1.9.0-post.1: texts, logs, shell.json, script names.
  std::string display() const;
  /// 1.9.0, 1.9.0rc2, 1.9.0.post1: distribution URLs only.
  std::string distribution() const;
  /// Version { release: [1, 9, 0], stage: Rc, number: 2 }
  std::string diagnostic() const;
};

/// None, or Some(<diagnostic>).
std::string diagnostic(const std::optional<Version>& version);

/// The oldest Platform release this shell runs.
inline constexpr std::string_view MIN_PLATFORM = build::kMinPlatform;
/// MIN_PLATFORM parsed; stops the program if the constant is broken.
Version min_platform();

/// The shell's own version; none for an unversioned build ("0.0.0") or an unparsable one.
std::optional<Version> own_version(std::string_view product_version);
std::optional<Version> own_version();

}  // namespace ostrin
