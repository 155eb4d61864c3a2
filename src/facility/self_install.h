// The shell's files as the updater replaces them: one folder per version behind one symbolic
// link, swapped by a rename, so that a kill at any instant leaves `current` naming a complete
// version, the old one or the new one.
//   {root}/current  -> versions/{version}   what the desktop entry starts
//   {root}/previous -> versions/{version}   the version `current` named before the last install
//   {root}/versions/{version}/              the files of one version
// Errors are English descriptions for the callers' logs.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ostrin {

class InstallRoot {
 public:
  /// The layout around `executable`, the running one: its folder is {root}/versions/{name},
  /// {root}/current names that folder, and the user may write {root} and {root}/versions.
  /// Error: why this shell cannot replace its own files (another layout, such as an install
  /// by the system's package manager, or no write access).
  static std::expected<InstallRoot, std::string> find(const std::filesystem::path& executable);

  const std::filesystem::path& root() const { return root_; }

  /// Unpacks `package` (see package::unpack) as `version` beside the running files, checks
  /// that it holds each of `required` as an executable file, syncs it and swaps it in. Folders
  /// of versions other than `current` and `previous`, and what an install that was killed
  /// left behind, are removed first. Returns the new executable: {root}/current/{name of the
  /// running one}. Error: why; `current` is unchanged then.
  std::expected<std::filesystem::path, std::string> install(
      std::string_view version, std::string_view package,
      std::span<const std::string> required) const;

 private:
  InstallRoot(std::filesystem::path root, std::string executable_name)
      : root_(std::move(root)), executable_name_(std::move(executable_name)) {}
  std::filesystem::path root_;
  std::string executable_name_;
};

}  // namespace ostrin
