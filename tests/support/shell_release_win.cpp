// The versions layout as the Windows installer makes it: `current` and `trial` are files holding
// a version's folder name, and each version's program is "ostrin.exe".
#include <chrono>

#include "support/shell_release.h"

namespace ostrin::test {

namespace fs = std::filesystem;

const char* const kForeignReason =
    "/usr/bin/ostrin is not ostrin.exe in a folder of versions that /current names: its files "
    "are not ours to replace";

ShellInstall::ShellInstall(const std::string& version) : version_(version) {
  // Only its name counts: the updater refuses installs here, so no suite starts it.
  fs::create_directories(root_ / "versions" / version);
  write_file(root_ / "versions" / version / "ostrin.exe", "OSTRIN " + version + "\n");
  set_current(version);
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

updater::Settings ShellInstall::settings(const DistServer& server, const MinisignKey& key) const {
  using namespace std::chrono_literals;
  return {.feed_url = server.url(kFeedPath),
          .public_key = key.public_key_base64(),
          .target = std::string(updater::current_target()),
          .executable = root_ / "versions" / version_ / "ostrin.exe",
          .package_files = {},
          .feed_limit = 20s,
          .stall_limit = 2s};
}

}  // namespace ostrin::test
