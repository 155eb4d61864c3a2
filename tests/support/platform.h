// Releases of the fake Platform (support/fake_platform.h) on the local signed distribution:
// install scripts that install the fake while printing progress lines.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "facility/process.h"
#include "facility/runtime.h"
#include "manifest.h"
#include "supervise.h"
#include "support/dist.h"
#include "support/fake_platform.h"
#include "support/recorded_page.h"
#include "support/support.h"

namespace ostrin::test {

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
