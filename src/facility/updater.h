// The shell's own updates: the release feed, the package's download and its minisign check
// against the built-in key, whose trusted comment must name the release. Errors are English
// descriptions for the callers' logs; what a user reads is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facility/http.h"
#include "facility/self_install.h"
#include "facility/task.h"

namespace ostrin::updater {

/// Where the feed is, the key the packages are signed with, what an install replaces, and the
/// limits.
struct Settings {
  std::string feed_url;                    // HTTPS
  std::string public_key;                  // base64 of a minisign public-key file
  std::string target;                      // the feed's platform key: current_target()
  std::filesystem::path executable;        // the running one, inside its install layout
  std::vector<std::string> package_files;  // what a package holds besides the executable
  std::chrono::milliseconds feed_limit = std::chrono::seconds(60);  // the whole feed request
  std::chrono::seconds stall_limit{60};  // a package download without a byte for this long
};

/// The built-in settings: the feed at OSTRIN_DIST_ORIGIN, the key OSTRIN_UPDATER_PUBKEY, this
/// machine's target, the running executable with the files beside it that it needs. Only a build
/// for tests (OSTRIN_TEST_UPDATER) lets the environment name another origin
/// (OSTRIN_TEST_DIST_ORIGIN) or key (OSTRIN_TEST_UPDATER_PUBKEY).
Settings builtin_settings();

/// "linux-x86_64", "linux-aarch64" or "windows-x86_64"; empty for a system and processor
/// without releases.
std::string_view current_target();

struct Package {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
  bool operator==(const Package&) const = default;
};

/// A release feed as published.
struct Feed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, Package, std::less<>> platforms;  // by target
  bool operator==(const Feed&) const = default;
};

/// The feed's JSON: an object with `version`, optional `notes` and `pub_date` (strings or
/// null), `platforms` mapping targets to objects with `url` and `signature`; other members
/// are ignored, a member given twice is an error. Error: what is wrong.
std::expected<Feed, std::string> parse_feed(std::string_view json);

/// Whether a signature's trusted comment states `version:{version}` as a whole word (between
/// white space or the ends), and no other version. Error: what it states instead.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view version);

/// A release newer than the running shell, for this machine's target.
struct Offer {
  std::string version;
  std::optional<std::string> notes;
  Package package;
};

/// Whether the feed's version is newer than the running shell's. Error: it cannot be read.
using IsNewer = std::function<std::expected<bool, std::string>(std::string_view version)>;

struct DownloadFailure {
  enum class Kind {
    Signature,  // bad or unreadable signature, a missing or other version in it
    Other,      // network, a status outside 200–299, a cut transfer, the size limit
  };
  Kind kind = Kind::Other;
  std::string text;
};

/// Package bytes whose signature held for their release; only Updater::download makes one.
class VerifiedPackage {
 public:
  class Key;  // defined where the signature is checked, and nowhere else
  VerifiedPackage(const Key&, std::string bytes) : bytes_(std::move(bytes)) {}
  std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

/// The package's limit, as downloaded: a release is a few MB packed (see package::Limits for
/// what it may unpack to).
inline constexpr std::size_t kPackageMaxBytes = std::size_t{64} << 20;
/// The feed's limit.
inline constexpr std::size_t kFeedMaxBytes = std::size_t{1} << 20;

/// Why there is no update to offer.
struct CheckFailure {
  enum class Kind {
    NotOurs,  // the shell's files were laid out by another installer (the system's package
              // manager, `cmake --install`): its updates come from there
    Other,    // unusable settings, an install the user may not write, the feed
  };
  Kind kind = Kind::Other;
  std::string text;
};

class Updater {
 public:
  /// Checks the settings: an HTTPS feed address, a readable key, a known target, and an
  /// executable whose files the user may replace (see InstallRoot::find). Error: why there
  /// can be no updater.
  static std::expected<Updater, CheckFailure> make(HttpClient client, Settings settings);

  /// Reads the feed. None when its version is not newer. Error: fetch, status, content, no
  /// entry for the target, an unreadable version. Cancellable.
  Task<std::expected<std::optional<Offer>, std::string>> check(IsNewer is_newer) const;

  /// Downloads the offer's package (at most kPackageMaxBytes) and verifies it. `observer`
  /// sees every chunk (see ChunkObserver). Cancellable.
  Task<std::expected<VerifiedPackage, DownloadFailure>> download(Offer offer,
                                                                 ChunkObserver observer = {}) const;

  /// Installs the package of `offer` (see InstallRoot::install; blocks on the disk). Returns
  /// the new executable to start. Error: why; the running version stays.
  std::expected<std::filesystem::path, std::string> install(const Offer& offer,
                                                            const VerifiedPackage& package) const;

  /// The release last given up because it never started (see InstallRoot::given_up).
  std::optional<std::string> given_up() const { return root_.given_up(); }

 private:
  Updater(HttpClient client, Settings settings, InstallRoot root)
      : client_(std::move(client)), settings_(std::move(settings)), root_(std::move(root)) {}
  HttpClient client_;
  Settings settings_;
  InstallRoot root_;
};

}  // namespace ostrin::updater
