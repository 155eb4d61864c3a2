/*
 * Builds install scripts in the system's shell language, publishes them with signed manifests, and
 * sets up the fixture that runs them. The scripts find the fake through the CIRRIX_HOME and
 * FAKE_CIRRIX_SOURCE variables, which reach them through the fixture's env(). That environment
 * also carries the marker by which TearDown looks for processes left behind.
 */
#include "support/platform.h"

#include <fmt/format.h>

#include "facility/install_script.h"
#include "facility/minisign.h"

namespace ostrin::test {

#ifdef _WIN32
std::string install_script(const std::string& version, const std::string& tail) {
  return fmt::format(
      "Write-Output '  … 下载平台'\r\n"
      "New-Item -ItemType Directory -Force -Path \"$env:CIRRIX_HOME\\bin\" | Out-Null\r\n"
      "Copy-Item -LiteralPath $env:FAKE_CIRRIX_SOURCE "
      "-Destination \"$env:CIRRIX_HOME\\bin\\cirrix.exe\"\r\n"
      "Set-Content -LiteralPath \"$env:CIRRIX_HOME\\bin\\cirrix.exe.version\" -Value '{0}'\r\n"
      "Write-Output '  ✓ 下载平台  {0}'\r\n"
      "{1}\r\n",
      version, tail);
}

std::string error_line(const std::string& text) {
  // The text lands inside single quotes, so it must not contain one itself.
  return fmt::format("[Console]::Error.WriteLine('{}')", text);
}

std::string long_wait() {
  return "Start-Sleep -Milliseconds 1000000";
}

ScriptInterpreter::ScriptInterpreter() : root_(std::make_unique<TempDir>()) {
  const auto folder = root_->path() / "System32" / "WindowsPowerShell" / "v1.0";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(OSTRIN_STAND_IN_POWERSHELL, folder / "powershell.exe");
  system_root_ = std::make_unique<ScopedEnv>("SystemRoot", root_->path().string());
}
#else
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

std::string error_line(const std::string& text) {
  return fmt::format("echo '{}' >&2", text);
}

std::string long_wait() {
  // The sleep is a child of the waiting shell, so stopping a script here involves more than one
  // process. It lasts 1000 seconds, as the Windows statement does.
  return "sleep 1000 & wait";
}

ScriptInterpreter::ScriptInterpreter() = default;
#endif

// Members go in reverse order, so SystemRoot is restored before the folder it named is removed.
ScriptInterpreter::~ScriptInterpreter() = default;

Manifest publish_release(DistServer& server, const MinisignKey& key, const std::string& version,
                         const std::string& script, bool newest) {
  const Version parsed = Version::parse(version).value();
  const auto folder = server.root() / parsed.distribution();
  std::filesystem::create_directories(folder);
  write_file(folder / fmt::format("install.{}", install_script_extension()), script);
  // The digest of the script this system runs is the script's; the other one's is made up.
  const std::string digest = minisign::sha256_hex(script);
  const bool ps1_runs = install_script_extension() == "ps1";
  // The made-up digests have 64 characters, the length of a SHA-256 in hex, and differ from one
  // another, so a mixed-up field shows.
  const std::string sh = ps1_runs ? std::string(64, 'a') : digest;
  const std::string ps1 = ps1_runs ? digest : std::string(64, 'b');
  const std::string wheel(64, 'c');
  const std::string json =
      nlohmann::json{{"version", version},
                     {"min_desktop", "1.0.0"},
                     {"sha256", {{"install.sh", sh}, {"install.ps1", ps1}, {"wheel", wheel}}}}
          .dump();
  publish_signed(folder / "platform.json", json, key);
  if (newest) publish_signed(server.root() / "platform.json", json, key);
  // The minimum desktop version repeats the one in the JSON above; the two must change together
  // for the returned manifest to match the published one.
  return Manifest{parsed, Version::parse("1.0.0").value(), sh, ps1, wheel};
}

PlatformTest::PlatformTest() : sup_(Supervisor::create(rt_, OSTRIN_JOB_HELPER)) {
  // The server is shared between tests, so each starts by resetting it.
  server_.reset();
}

// Shuts the supervisor down first, then gives marked processes up to five seconds to vanish; any
// that remain fail the test. A process started without env() has no marker and escapes this check.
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
