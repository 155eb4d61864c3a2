// The signed platform manifest: platform.json with its minisign signature platform.json.sig,
// fetched from the distribution server, verified, validated; the newest one remembered in
// shell.json so that the server cannot roll the shell back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "facility/http.h"
#include "facility/task.h"
#include "state.h"
#include "version.h"

namespace ostrin {

/// The validated content of a signed platform.json. Digests are 64 lower-case hex digits.
struct Manifest {
  Version version;
  Version min_desktop;
  std::string sha256_install_sh;
  std::string sha256_install_ps1;
  std::string sha256_wheel;

  bool operator==(const Manifest&) const = default;
};

/// The digest of the install script this system runs (install.sh or install.ps1).
const std::string& install_script_digest(const Manifest& manifest);

/// The time for both files of one manifest together.
inline constexpr std::chrono::seconds kManifestLimit{4};

/// Where manifests come from.
struct ManifestSource {
  HttpClient client;                                  // the dist client
  std::expected<boost::urls::url, std::string> base;  // the distribution base, or its error text
  std::string public_key;                             // base64 of a minisign public-key file
  std::chrono::seconds limit = kManifestLimit;        // for the pair of requests
};

/// Verifies `signature` (the body of platform.json.sig) over `json` and validates it.
/// Error: the user-facing text of the first failed step.
std::expected<Manifest, std::string> verify_manifest(std::string_view public_key,
                                                     std::string_view json,
                                                     std::string_view signature);

/// The checks after the signature: JSON, versions, digests of platform.json bytes that were
/// verified already. Error: the user-facing text.
std::expected<Manifest, std::string> parse_manifest(std::string_view json);

/// Whole seconds since 1970-01-01T00:00:00Z; 0 for a time before that.
std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point time);

/// Fetches platform.json and platform.json.sig from `directory` (ending in "/") at once, both
/// within `limit`, then verifies. Error: the user-facing text. Cancellable.
Task<std::expected<Manifest, std::string>> fetch_manifest(HttpClient client,
                                                          boost::urls::url directory,
                                                          std::string public_key,
                                                          std::chrono::seconds limit);

/// The newest manifest from the base, refused when it is a pre-release or older than the one
/// remembered for this base; remembers it in `state` and stamps `checked_at`. Logs
/// "manifest.ok" or "manifest.unavailable"; none on any failure. `state` outlives the task.
Task<std::optional<Manifest>> refresh_newest_manifest(ManifestSource source, StateFile& state);

/// The manifest of `release`: `newest` when it is that release exactly, else fetched from the
/// release's folder and required to name that release. Error: the user-facing text.
Task<std::expected<Manifest, std::string>> manifest_for_release(ManifestSource source,
                                                                Version release,
                                                                std::optional<Manifest> newest);

}  // namespace ostrin
