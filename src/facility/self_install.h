// The shell's files as the updater replaces them: one folder per version behind symbolic links,
// each changed by a rename, so that a kill at any instant leaves `current` naming a complete
// version. A new version is on trial until it has shown its window: only then does it become
// `current`, so a version that cannot start is never what the next launch runs.
//   {root}/current  -> versions/{version}   what the desktop entry starts
//   {root}/previous -> versions/{version}   the version `current` named before the last install
//   {root}/trial    -> versions/{version}   installed and started, not yet seen to work
//   {root}/given-up                         the version of the last trial that never worked
//   {root}/versions/{version}/              the files of one version
// On Windows, where a user cannot make symbolic links, `current`, `previous` and `trial` are
// small files holding the folder name, each replaced by a rename the same way.
// Errors are English descriptions for the callers' logs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrin {

/// Whether `version` may name a folder under {root}/versions: letters, digits, ".", "-", "+"
/// and "_", at most 64 of them, not starting with ".".
bool is_folder_name(std::string_view version);

/// Why the running shell cannot replace its own files.
struct NoInstallRoot {
  enum class Kind {
    OtherLayout,  // not in a folder of versions behind `current` or `trial`: another installer's
    NoAccess,     // in such a folder, which the user may not write
  };
  Kind kind = Kind::OtherLayout;
  std::string text;
};

class InstallRoot {
 public:
  /// The layout around `executable`, the running one: its folder is {root}/versions/{name},
  /// {root}/current or {root}/trial names that folder, and the user may write {root} and
  /// {root}/versions.
  /// Error: why this shell cannot replace its own files (another layout, such as an install
  /// by the system's package manager, or no write access).
  static std::expected<InstallRoot, NoInstallRoot> find(const std::filesystem::path& executable);

  const std::filesystem::path& root() const { return root_; }

  /// Unpacks `package` (see package::unpack) as `version` beside the running files, checks
  /// that it holds each of `required` as an executable file, syncs it and puts it on trial,
  /// with `previous` naming what `current` names. Folders of versions other than the running
  /// one, `current` and `previous`, and what an install that was killed left behind, are
  /// removed first. Returns the new executable: {root}/versions/{version}/{name of the running
  /// one}. Error: why; the links are unchanged then. On Windows the release's installer does
  /// this, and here it is an error.
  std::expected<std::filesystem::path, std::string> install(
      std::string_view version, std::string_view package,
      std::span<const std::string> required) const;

  /// For a start of the `current` version: a trial of another version means that version
  /// ended before its window was seen. Records it as given up, removes it and returns its
  /// version; none when there was no such trial.
  std::expected<std::optional<std::string>, std::string> settle() const;

  /// For the running version once its window has been seen: on trial, it becomes `current`
  /// and true is returned; false when it was not on trial, or once it was given up.
  std::expected<bool, std::string> confirm() const;

  /// Whether the running version is on trial.
  bool on_trial() const;

  /// For the running version on trial when its window cannot show a page: records it as given
  /// up (so that it is never confirmed) and returns the executable `current` names, to start
  /// instead; that start settles the trial. None when the running version is not on trial.
  std::expected<std::optional<std::filesystem::path>, std::string> give_up() const;

  /// The version last given up; none when none was, or once a trial has worked since.
  std::optional<std::string> given_up() const;

 private:
  InstallRoot(std::filesystem::path root, std::string running, std::string executable_name)
      : root_(std::move(root)),
        running_(std::move(running)),
        executable_name_(std::move(executable_name)) {}
  std::filesystem::path root_;
  std::string running_;  // the folder name of the running version
  std::string executable_name_;
};

}  // namespace ostrin
