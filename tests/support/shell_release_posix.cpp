// The versions layout as the Linux installer makes it: `current` and `trial` are links to a
// version's folder.
#include "support/shell_release.h"

namespace ostrin::test {

namespace fs = std::filesystem;

const char* const kForeignReason =
    "/usr/bin/ostrin is not in a folder of versions behind a link /current: its files are not "
    "ours to replace";

ShellInstall::ShellInstall(const std::string& version) : version_(version) {
  for (const char* name : {"ostrin", "ostrin-job"})
    put_script(root_ / "versions" / version / name, version);
  set_current(version);
}

void ShellInstall::set_current(const std::string& version) {
  // Creating a link fails where the name is taken, so the old one goes first; this removes the
  // link, not the folder behind it, and does nothing on the first call.
  fs::remove(root_ / "current");
  // The target is relative to the root, so current() reads back "versions/1.9.0".
  fs::create_directory_symlink("versions/" + version, root_ / "current");
}

void ShellInstall::put_on_trial(const std::string& version) {
  for (const char* name : {"ostrin", "ostrin-job"})
    put_script(root_ / "versions" / version / name, version);
  // Copies the target of `current`, not a link to it, so `previous` keeps its version when
  // `current` moves. A second call throws, as the name is taken.
  fs::create_directory_symlink(fs::read_symlink(root_ / "current"), root_ / "previous");
  fs::create_directory_symlink("versions/" + version, root_ / "trial");
}

fs::path ShellInstall::executable(const std::string& version) const {
  return root_ / "versions" / version / "ostrin";
}

fs::path ShellInstall::launched() const {
  return root_ / "current/ostrin";
}

std::string ShellInstall::current() const {
  return fs::read_symlink(root_ / "current").string();
}

std::string ShellInstall::trial() const {
  return fs::read_symlink(root_ / "trial").string();
}

}  // namespace ostrin::test
