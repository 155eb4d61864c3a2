#include "support/platform.h"

#include <cstdlib>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "facility/minisign.h"
#include "platform_env.h"

namespace ostrin::test {

namespace {

std::filesystem::path fake_source() {
  return std::filesystem::path(OSTRIN_TEST_SOURCE_DIR) / "fixtures" / "fake_cirrix.py";
}

}  // namespace

Version v(const char* text) {
  return Version::parse(text).value();
}

FakePlatform::FakePlatform() {
  write_file(work_ / "log", "");
}

void FakePlatform::add_to(EnvChanges& env) const {
  env.set("CIRRIX_HOME", home().string());
  env.set("FAKE_CIRRIX_SOURCE", fake_source().string());
  env.set("FAKE_CIRRIX_CONFIG", (work_ / "config.json").string());
  env.set("FAKE_CIRRIX_LOG", (work_ / "log").string());
}

EnvChanges FakePlatform::child_env() const {
  const char* path = std::getenv("PATH");
  EnvChanges env = platform_child_env({}, path ? std::optional<std::string>(path) : std::nullopt);
  add_to(env);
  return env;
}

void FakePlatform::configure(const nlohmann::json& config) const {
  write_file(work_ / "config.json", config.dump());
}

void FakePlatform::install(const std::string& version) const {
  std::filesystem::create_directories(cli().parent_path());
  std::filesystem::copy_file(fake_source(), cli(),
                             std::filesystem::copy_options::overwrite_existing);
  auto version_file = cli();
  version_file += ".version";
  write_file(version_file, version + "\n");
}

std::vector<std::string> FakePlatform::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(work_ / "log"));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string install_script(const std::string& version, const std::string& tail) {
  return fmt::format(
      "#!/bin/sh\n"
      "echo '  … 下载平台'\n"
      "mkdir -p \"$CIRRIX_HOME/bin\" || exit 1\n"
      "cp \"$FAKE_CIRRIX_SOURCE\" \"$CIRRIX_HOME/bin/cirrix\" || exit 1\n"
      "chmod +x \"$CIRRIX_HOME/bin/cirrix\"\n"
      "echo '{0}' > \"$CIRRIX_HOME/bin/cirrix.version\"\n"
      "echo '  ✓ 下载平台  {0}'\n"
      "{1}\n",
      version, tail);
}

Manifest publish_release(DistServer& server, const MinisignKey& key, const std::string& version,
                         const std::string& script, bool newest) {
  const Version parsed = Version::parse(version).value();
  const auto folder = server.root() / parsed.distribution();
  std::filesystem::create_directories(folder);
  write_file(folder / "install.sh", script);
  const std::string sh = minisign::sha256_hex(script);
  const std::string ps1(64, 'b'), wheel(64, 'c');
  const std::string json =
      nlohmann::json{{"version", version},
                     {"min_desktop", "1.0.0"},
                     {"sha256", {{"install.sh", sh}, {"install.ps1", ps1}, {"wheel", wheel}}}}
          .dump();
  publish_signed(folder / "platform.json", json, key);
  if (newest) publish_signed(server.root() / "platform.json", json, key);
  return Manifest{parsed, Version::parse("1.0.0").value(), sh, ps1, wheel};
}

PlatformTest::PlatformTest() : sup_(Supervisor::create(rt_, OSTRIN_JOB_HELPER)) {
  server_.reset();
}

void PlatformTest::TearDown() {
  rt_.block_on(sup_->shutdown(std::chrono::seconds(5)));
  EXPECT_TRUE(wait_until_unmarked(marker_, std::chrono::seconds(5)).empty());
}

EnvChanges PlatformTest::env() const {
  EnvChanges env = platform_.child_env();
  env.set(marker_.name, marker_.value);
  return env;
}

}  // namespace ostrin::test
