// The versions layout as the Windows installer makes it: `current` and `trial` are files holding
// a version's folder name, and each version's program is "ostrin.exe".
#include "support/shell_release.h"

namespace ostrin::test {

namespace fs = std::filesystem;

const char* const kForeignReason =
    "/usr/bin/ostrin is not ostrin.exe in a folder of versions that /current names: its files "
    "are not ours to replace";

namespace {

// Only its name counts: the updater refuses installs here, so no suite starts it.
void put_version(const fs::path& root, const std::string& version) {
  fs::create_directories(root / "versions" / version);
  write_file(root / "versions" / version / "ostrin.exe", "OSTRIN " + version + "\n");
}

}  // namespace

ShellInstall::ShellInstall(const std::string& version) : version_(version) {
  put_version(root_.path(), version);
  set_current(version);
}

void ShellInstall::put_on_trial(const std::string& version) {
  put_version(root_.path(), version);
  write_file(root_ / "previous", read_file(root_ / "current"));
  write_file(root_ / "trial", version);
}

fs::path ShellInstall::executable(const std::string& version) const {
  return root_ / "versions" / version / "ostrin.exe";
}

fs::path ShellInstall::launched() const {
  return root_ / "versions" / read_file(root_ / "current") / "ostrin.exe";
}

void ShellInstall::set_current(const std::string& version) {
  write_file(root_ / "current", version);
}

std::string ShellInstall::current() const {
  return "versions/" + read_file(root_ / "current");
}

std::string ShellInstall::trial() const {
  return "versions/" + read_file(root_ / "trial");
}

}  // namespace ostrin::test
