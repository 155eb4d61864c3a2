// The shell's own releases for the update suites: an installed shell in the versions layout
// the updater replaces, and releases of it on the local distribution, signed by the real
// minisign, with the feed that announces them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "facility/updater.h"
#include "support/dist.h"
#include "support/support.h"

namespace ostrin::test {

/// {root}/versions/{version} holding the shell's executable, with `current` naming it: on
/// POSIX a link to the folder, the executable "ostrin" and the job helper "ostrin-job" scripts
/// that print their version; on Windows a file holding the folder's name, and "ostrin.exe"
/// (which no suite runs there: installs are left to the release's installer).
class ShellInstall {
 public:
  explicit ShellInstall(const std::string& version);
  const std::filesystem::path& root() const { return root_.path(); }
  /// Points `current` at versions/{version}, as it was before an install.
  void set_current(const std::string& version);
  /// Lays out `version` as an installed update on trial: `previous` names what `current` names,
  /// `trial` names `version`.
  void put_on_trial(const std::string& version);
  /// The program of `version` in the layout.
  std::filesystem::path executable(const std::string& version) const;
  /// What a launch of the install starts: the program of what `current` names.
  std::filesystem::path launched() const;
  /// Where `current` points, relative to the root ("versions/1.9.0").
  std::string current() const;
  /// Where `trial` points: the version installed and not yet seen to work.
  std::string trial() const;
  /// Every path under the root, relative to it, sorted.
  std::vector<std::string> listing() const;
  /// The updater's settings for this install, with the feed on `server` and `key`'s public key.
  updater::Settings settings(const DistServer& server, const MinisignKey& key) const;

 private:
  TempDir root_;
  std::string version_;
};

/// Where a package manager installs the shell, and why the updater leaves it alone.
inline constexpr const char* kForeignExecutable = "/usr/bin/ostrin";
extern const char* const kForeignReason;

/// Writes an executable sh script at `path` that prints `version`, making its folders.
void put_script(const std::filesystem::path& path, const std::string& version);

/// The feed's address path on the server.
inline constexpr const char* kFeedPath = "fernwork/dist/desktop/latest.json";

/// Publishes `version` on `server`: a tar.gz of the files `names` in `folder` (a name may climb
/// out with ".."), signed by `key` with `comment` as trusted comment, announced by the feed for
/// this machine's target. The package is at "packages/{version}.tar.gz".
void publish_shell_files(DistServer& server, const MinisignKey& key, const std::string& version,
                         const std::filesystem::path& folder, const std::vector<std::string>& names,
                         const std::string& comment);
/// The trusted comment of a release's signature: "timestamp:… version:{version}".
std::string release_comment(const std::string& version);
/// Publishes `version` on `server`: a tar.gz of `files` (scripts printing the version; a name
/// may climb out with ".."), signed by `key` with `comment` as trusted comment, announced by
/// the feed for this machine's target. The package is at "packages/{version}.tar.gz".
void publish_shell_release(DistServer& server, const MinisignKey& key, const std::string& version,
                           const std::vector<std::string>& files, const std::string& comment);
/// The usual release: both files, signed for `version`.
void publish_shell_release(DistServer& server, const MinisignKey& key, const std::string& version);

}  // namespace ostrin::test
