#include "support/platform.h"

#include <fmt/format.h>

#include "facility/minisign.h"

namespace ostrin::test {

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
