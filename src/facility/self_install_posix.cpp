/*
 * Keeps the versioned install layout on POSIX systems, where each pointer is a symbolic link that
 * a rename replaces. An install unpacks beside the running version, then points `previous` and
 * `trial` before anything new is started. The started version either confirms itself, which turns
 * `trial` into `current`, or gives up. The `current` version settles whatever trial is left at its
 * own start. The object holds only names and paths, so each step reads the links from disk again
 * and works across processes and kills.
 */
#include "facility/self_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "facility/fd.h"
#include "facility/file.h"
#include "facility/package.h"

namespace ostrin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrent = "current";
constexpr std::string_view kPrevious = "previous";
constexpr std::string_view kTrial = "trial";
constexpr std::string_view kGivenUp = "given-up";
constexpr std::string_view kVersions = "versions";
// The leading dot keeps a staging folder apart from versions, since is_folder_name refuses names
// starting with one. A leftover matches nothing prune keeps, so the next install removes it.
constexpr std::string_view kStaging = ".staging-";

std::unexpected<std::string> failed(const fs::path& path, int error) {
  return std::unexpected(fmt::format("{}: {}", path.string(), errno_text(error)));
}

// The folder name under versions/ that the link `name` in `root` names; none without a link.
std::optional<std::string> linked_version(const fs::path& root, std::string_view name) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(root / name, ec);
  // Only the relative form that relink writes counts: "versions/1.2.0" gives "1.2.0", while an
  // absolute target or a deeper one gives none.
  if (ec || target.parent_path() != kVersions) return std::nullopt;
  return target.filename().string();
}

std::expected<void, std::string> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  return {};
}

// Points the link `name` in `root` at versions/{version}: a new link beside it, renamed over.
std::expected<void, std::string> relink(const fs::path& root, std::string_view name,
                                        const std::string& version) {
  const fs::path temporary = root / fmt::format(".{}-new", name);
  // symlink fails on an existing name, so a link left by a killed run has to go first; ENOENT is
  // the usual case.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return failed(temporary, errno);
  const std::string target = fmt::format("{}/{}", kVersions, version);
  if (::symlink(target.c_str(), temporary.c_str()) != 0) return failed(temporary, errno);
  // rename replaces the link itself, not the folder it points to, and in one step: a reader finds
  // the old version or the new one, never a missing link.
  if (::rename(temporary.c_str(), (root / name).c_str()) != 0) return failed(root / name, errno);
  return {};
}

// Removes every folder under versions/ but those named, and what a killed install left.
std::expected<void, std::string> prune(const fs::path& root,
                                       std::initializer_list<std::optional<std::string>> keep) {
  for (std::string_view link : {kCurrent, kPrevious, kTrial}) {
    const fs::path temporary = root / fmt::format(".{}-new", link);
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return failed(temporary, errno);
  }
  std::error_code ec;
  fs::directory_iterator it(root / kVersions, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // An empty optional in `keep` equals no name, so an absent `previous` protects nothing.
    if (std::ranges::find(keep, name) != keep.end()) continue;
    if (auto removed = remove_tree(it->path()); !removed) return removed;
  }
  // Covers both a folder that could not be opened and an iteration that broke off, since either
  // one ends the loop with `ec` set.
  if (ec) return std::unexpected(fmt::format("{}: {}", (root / kVersions).string(), ec.message()));
  return {};
}

std::expected<void, std::string> check_required(const fs::path& folder,
                                                std::span<const std::string> required) {
  for (const auto& name : required) {
    struct stat st {};
    // Links are not followed, so a link in the package fails the regular file test even if it
    // leads to an executable. The owner's execute bit decides: mode 0644 is refused, 0755 passes.
    if (::fstatat(AT_FDCWD, (folder / name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0)
      return std::unexpected(fmt::format("the package has no executable file {}", name));
  }
  return {};
}

// Unpacks into a new folder under versions/ and renames it to the version's name.
std::expected<void, std::string> place_version(const fs::path& versions, const std::string& version,
                                               std::string_view package,
                                               std::span<const std::string> required) {
  std::string pattern = (versions / fmt::format("{}XXXXXX", kStaging)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return failed(pattern, errno);
  const fs::path staging = pattern;
  // The steps run in a lambda so that each early return still reaches the removal of the staging
  // folder below.
  auto placed = [&]() -> std::expected<void, std::string> {
    if (auto unpacked = package::unpack(package, staging); !unpacked)
      return std::unexpected(unpacked.error());
    if (auto found = check_required(staging, required); !found) return found;
    // mkdtemp creates the folder with mode 0700, which would keep other users from running the
    // installed version.
    if (::chmod(staging.c_str(), 0755) != 0) return failed(staging, errno);
    // Synced before the rename, so that the version's final name does not appear on disk ahead of
    // its files.
    if (auto synced = sync_folder(staging); !synced) return synced;
    // A rename onto a folder that is not empty fails; install has pruned any older folder of this
    // name by now.
    if (::rename(staging.c_str(), (versions / version).c_str()) != 0)
      return failed(versions / version, errno);
    return sync_folder(versions);
  }();
  if (!placed) (void)remove_tree(staging);  // the next install removes it otherwise
  return placed;
}

}  // namespace

std::expected<InstallRoot, NoInstallRoot> InstallRoot::find(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  const fs::path versions = folder.parent_path();
  const fs::path root = versions.parent_path();
  const std::string running = folder.filename().string();
  const auto names_running = [&](std::string_view link) {
    std::error_code ec;
    // The name alone is not enough: the link must also lead to the very folder the executable is
    // in, not to one of the same name under another root.
    return linked_version(root, link) == running && fs::equivalent(root / link, folder, ec);
  };
  if (versions.filename() != kVersions || (!names_running(kCurrent) && !names_running(kTrial)))
    return std::unexpected(NoInstallRoot{
        NoInstallRoot::Kind::OtherLayout,
        fmt::format(
            "{} is not in a folder of versions behind a link {}: its files are not ours to replace",
            executable.string(), (root / kCurrent).string())});
  for (const fs::path& writable : {root, versions})
    if (::faccessat(AT_FDCWD, writable.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return std::unexpected(
          NoInstallRoot{NoInstallRoot::Kind::NoAccess, failed(writable, errno).error()});
  return InstallRoot(root, running, executable.filename().string());
}

std::expected<fs::path, std::string> InstallRoot::install(
    std::string_view version, std::string_view package,
    std::span<const std::string> required) const {
  if (!is_folder_name(version))
    return std::unexpected(fmt::format("version {} cannot name a folder", version));
  const std::string name(version);
  const auto current = linked_version(root_, kCurrent);
  if (!current)
    return std::unexpected(fmt::format("{}/{} is no link to a version", root_.string(), kCurrent));
  // Both are checked because they differ while a trial runs, and neither folder may be replaced
  // under its users.
  if (*current == name || running_ == name)
    return std::unexpected(fmt::format("version {} is the one installed", name));
  auto previous = linked_version(root_, kPrevious);
  if (previous == name) previous.reset();  // replaced by the new files below
  // The folder of an earlier trial is dropped here too, unless it is the running version.
  if (auto pruned = prune(root_, {current, running_, previous}); !pruned)
    return std::unexpected(pruned.error());

  std::vector<std::string> needed(required.begin(), required.end());
  // The returned path ends in this name, so the package must hold it even when the caller did not
  // ask for it.
  needed.push_back(executable_name_);
  if (auto placed = place_version(root_ / kVersions, name, package, needed); !placed)
    return std::unexpected(placed.error());
  // `previous` first: it names the version a trial that never works goes back to.
  if (auto linked = relink(root_, kPrevious, *current); !linked)
    return std::unexpected(linked.error());
  // Comes after the files and `previous` are in place: from here on the new version counts as on
  // trial.
  if (auto linked = relink(root_, kTrial, name); !linked) return std::unexpected(linked.error());
  if (auto synced = sync_folder(root_); !synced) return std::unexpected(synced.error());
  return root_ / kVersions / name / executable_name_;
}

std::expected<std::optional<std::string>, std::string> InstallRoot::settle() const {
  const auto trial = linked_version(root_, kTrial);
  // Only the `current` version may judge another's trial. With `current` at 1.0 and `trial` at
  // 1.1, a start of 1.0 goes on and gives up 1.1; a start of 1.1 stops here.
  if (!trial || *trial == running_ || linked_version(root_, kCurrent) != running_)
    return std::nullopt;
  // Recorded before the trial goes: a kill in between records it again at the next start.
  if (auto written =
          replace_file(root_ / kGivenUp, root_ / fmt::format(".{}-new", kGivenUp), *trial);
      !written)
    return std::unexpected(written.error());
  if (::unlink((root_ / kTrial).c_str()) != 0 && errno != ENOENT)
    return failed(root_ / kTrial, errno);
  // The link's removal is synced before the files go, so a crash does not bring back a trial whose
  // folder is gone.
  if (auto synced = sync_folder(root_); !synced) return std::unexpected(synced.error());
  // linked_version does not check the name it returns: a link to "versions/.." would give "..",
  // and the recursive removal would then take the whole root. The folder also stays if `previous`
  // still names it.
  if (is_folder_name(*trial) && linked_version(root_, kPrevious) != trial)
    if (auto removed = remove_tree(root_ / kVersions / *trial); !removed)
      return std::unexpected(removed.error());
  return trial;
}

std::expected<bool, std::string> InstallRoot::confirm() const {
  if (!on_trial() || given_up() == running_) return false;
  // One rename both moves `current` and ends the trial, so no kill can leave one done without the
  // other. `previous` was already set by install.
  if (::rename((root_ / kTrial).c_str(), (root_ / kCurrent).c_str()) != 0)
    return failed(root_ / kCurrent, errno);
  // A version that worked clears the record of an earlier one that did not.
  if (auto removed = remove_file(root_ / kGivenUp); !removed)
    return std::unexpected(removed.error());
  if (auto synced = sync_folder(root_); !synced) return std::unexpected(synced.error());
  return true;
}

bool InstallRoot::on_trial() const {
  return linked_version(root_, kTrial) == running_;
}

std::expected<std::optional<fs::path>, std::string> InstallRoot::give_up() const {
  if (!on_trial()) return std::nullopt;
  // The trial link is left alone: the record is enough to make confirm refuse this version, and
  // settle removes the link once `current` starts.
  if (auto written =
          replace_file(root_ / kGivenUp, root_ / fmt::format(".{}-new", kGivenUp), running_);
      !written)
    return std::unexpected(written.error());
  return root_ / kCurrent / executable_name_;
}

std::optional<std::string> InstallRoot::given_up() const {
  // The content is returned untrimmed, as confirm compares it with the folder name exactly. A file
  // that cannot be read counts as no record.
  auto read = read_whole_file(root_ / kGivenUp, Links::Refuse);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace ostrin
