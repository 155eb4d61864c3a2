// The fake Platform (tests/fixtures/fake_cirrix.py) and releases of it on the local signed
// distribution: install scripts that install the fake while printing progress lines.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "facility/process.h"
#include "facility/runtime.h"
#include "manifest.h"
#include "supervise.h"
#include "support/dist.h"
#include "support/recorded_page.h"
#include "support/support.h"
#include "version.h"

namespace ostrin::test {

/// The version a test writes as text (always a valid one).
Version v(const char* text);

/// A Platform home of its own, and the fake's behaviour and log for one test.
class FakePlatform {
 public:
  FakePlatform();

  const std::filesystem::path& home() const { return home_.path(); }
  /// Where an install puts the command line: {home}/bin/cirrix.
  std::filesystem::path cli() const { return home() / "bin" / "cirrix"; }
  /// What Platform children need besides the Platform child environment to find the fake:
  /// CIRRIX_HOME and the fake's FAKE_CIRRIX_* variables.
  void add_to(EnvChanges& env) const;
  /// The Platform child environment of the shell, with `add_to` applied.
  EnvChanges child_env() const;

  /// The fake's behaviour (see fake_cirrix.py), read at each of its uses.
  void configure(const nlohmann::json& config) const;
  /// Installs the fake as `version` directly, as an earlier install would have.
  void install(const std::string& version) const;
  /// The fake's log: "run ...", "GET /...", "stopped".
  std::vector<std::string> log() const;

 private:
  TempDir home_;
  TempDir work_;
};

/// An install script that installs the fake as `version`, printing progress lines, then runs
/// `tail` (by default "exit 0").
std::string install_script(const std::string& version, const std::string& tail = "exit 0");

/// Publishes release `version` on `server`: {D}/install.sh holding `script` and the signed
/// {D}/platform.json naming its digest (and, when `newest`, the same manifest at the base).
/// Returns the manifest.
Manifest publish_release(DistServer& server, const MinisignKey& key, const std::string& version,
                         const std::string& script, bool newest = false);

/// The ground the Platform suites share: the distribution server (reset) and its key, a fake
/// Platform, a scratch folder, a runtime with a supervisor, and a process marker in the
/// children's environment. When a test ends the supervisor is shut down and no process that
/// the test started is left.
class PlatformTest : public testing::Test {
 protected:
  PlatformTest();
  void TearDown() override;
  /// The fake's child environment with the marker.
  EnvChanges env() const;

  DistServer& server_ = shared_dist_server();
  const MinisignKey& key_ = shared_key();
  ProcessMarker marker_;
  FakePlatform platform_;
  TempDir scratch_;
  Runtime rt_;
  std::shared_ptr<Supervisor> sup_;
};

}  // namespace ostrin::test
