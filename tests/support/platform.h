// Releases of the fake Platform (support/fake_platform.h) on the local signed distribution:
// install scripts that install the fake while printing progress lines, sh on Linux and on
// Windows the PowerShell that the tests' stand-in runs (tests/windows/stand_in_powershell.cpp).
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
/// `tail` (by default "exit 0"; "echo TEXT" and ";" hold in both languages).
std::string install_script(const std::string& version, const std::string& tail = "exit 0");

/// A statement of the install script that writes `text` to its standard error.
std::string error_line(const std::string& text);
/// A statement of the install script that waits for many minutes without a word (in a child
/// of the script where its shell makes one).
std::string long_wait();

/// Publishes release `version` on `server`: {D}/install.sh (install.ps1 on Windows) holding
/// `script` and the signed {D}/platform.json naming its digest (and, when `newest`, the same
/// manifest at the base). Returns the manifest.
Manifest publish_release(DistServer& server, const MinisignKey& key, const std::string& version,
                         const std::string& script, bool newest = false);

/// The install scripts' interpreter while it lives: on Windows a SystemRoot of the test's own,
/// set in this process's environment, whose PowerShell is the tests' stand-in; on Linux the
/// system's sh, nothing to set.
class ScriptInterpreter {
 public:
  ScriptInterpreter();
  ~ScriptInterpreter();

 private:
  std::unique_ptr<TempDir> root_;
  std::unique_ptr<ScopedEnv> system_root_;
};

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
  ScriptInterpreter interpreter_;
  TempDir scratch_;
  Runtime rt_;
  std::shared_ptr<Supervisor> sup_;
};

}  // namespace ostrin::test
