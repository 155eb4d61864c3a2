/*
 * Makes releases for the update suites and describes an install to the updater. A release is
 * packed by tar, copied under the server's root, signed there, and announced by a feed written
 * last. The publish_shell_release overloads feed into publish_shell_files, which also takes files
 * a suite prepared itself.
 */
#include "support/shell_release.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

namespace ostrin::test {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

}  // namespace

void put_script(const fs::path& path, const std::string& version) {
  put(path, "#!/bin/sh\necho " + version + "\n");
  fs::permissions(path, fs::perms(0755));
}

std::vector<std::string> ShellInstall::listing() const {
  std::vector<std::string> names;
  // Links to folders are listed but not entered, so where `current` is a link, a version's files
  // appear only under "versions".
  for (const auto& entry : fs::recursive_directory_iterator(root()))
    names.push_back(entry.path().lexically_relative(root()).generic_string());
  // Directory iteration has no fixed order; sorting makes listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

void publish_shell_files(DistServer& server, const MinisignKey& key, const std::string& version,
                         const fs::path& folder, const std::vector<std::string>& names,
                         const std::string& comment) {
  TempDir work;
  // P keeps names with ".." as they are, which tar would otherwise strip; f comes last because the
  // archive's path must follow it.
  std::vector<std::string> argv = {"tar", "-C", folder.string(), "-czPf",
                                   (work / "package.tar.gz").string()};
  argv.insert(argv.end(), names.begin(), names.end());
  run_tool(argv);
  const std::string name = "packages/" + version + ".tar.gz";
  put(server.root() / name, read_file(work / "package.tar.gz"));
  const std::string signature = base64_of(key.sign(server.root() / name, false, comment));
  // The feed is overwritten each time: after publishing 1.9.0 and then 2.0.0 it names only 2.0.0,
  // while packages/1.9.0.tar.gz stays on the server.
  const nlohmann::json feed = {{"version", version},
                               {"platforms",
                                {{std::string(updater::current_target()),
                                  {{"url", server.url(name)}, {"signature", signature}}}}}};
  put(server.root() / kFeedPath, feed.dump());
}

std::string release_comment(const std::string& version) {
  return "timestamp:1765000000\tversion:" + version;
}

void publish_shell_release(DistServer& server, const MinisignKey& key, const std::string& version,
                           const std::vector<std::string>& files, const std::string& comment) {
  TempDir work;
  // The scripts go one folder below `work`, so a name such as "../x" still lands inside what
  // TempDir removes.
  for (const auto& name : files)
    put_script(work / "files" / name, version);
  publish_shell_files(server, key, version, work / "files", files, comment);
}

void publish_shell_release(DistServer& server, const MinisignKey& key, const std::string& version) {
  publish_shell_release(server, key, version, {"ostrin", "ostrin-job"}, release_comment(version));
}

updater::Settings ShellInstall::settings(const DistServer& server, const MinisignKey& key) const {
  using namespace std::chrono_literals;
  // The executable is that of the version the install was constructed with, even after `current`
  // is pointed elsewhere.
  return {.feed_url = server.url(kFeedPath),
          .public_key = key.public_key_base64(),
          .target = std::string(updater::current_target()),
          .executable = executable(version_),
#ifdef _WIN32
          .package_files = {},  // the installer's own, which this build does not make
#else
          .package_files = {"ostrin-job"},
#endif
          .feed_limit = 20s,
          .stall_limit = 2s};
}

}  // namespace ostrin::test
