// A Shell for the startup and quit suites, built as the setup hook builds one but headless: a
// fake host, the configuration in temporary folders, the fake Platform's home and command
// line, the local signed distribution with the test key. Every child the shell starts
// inherits the fake's variables and a process marker, set in this process's environment
// while the test runs (and no task of the shell does yet). When a test ends the shell is
// exiting, its supervisor shut down, its runtime stopped, and no marked process is left.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facility/runtime.h"
#include "shell.h"
#include "support/dist.h"
#include "support/fake_host.h"
#include "support/health_server.h"
#include "support/platform.h"
#include "support/support.h"

namespace ostrin::test {

/// The startup page's address, where the shell's window goes first and back to.
inline constexpr const char* kSplashPage = "ostrin://localhost/index.html";

/// Polls `done` every 10 ms until it holds or `limit` passed; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

/// The status texts a page was shown after it attached: each snapshot's and each status's.
std::vector<std::string> shown_statuses(const RecordedPage& page);
/// The last problem a page was shown after it attached, if any.
std::optional<Problem> shown_problem(const RecordedPage& page);

class ShellTest : public testing::Test {
 protected:
  ShellTest();
  void TearDown() override;

  /// The shell, built on first use from `config_` and `settings_`.
  Shell& shell();
  /// A new page on the splash's channel, replacing any other.
  std::shared_ptr<RecordedPage> attach_page();
  /// Waits until no startup run is in progress; whether that happened within `limit`.
  bool run_ended(std::chrono::milliseconds limit = std::chrono::seconds(120));

  DistServer& server_ = shared_dist_server();
  const MinisignKey& key_ = shared_key();
  ProcessMarker marker_;
  FakePlatform platform_;
  ScriptInterpreter interpreter_;  // the Platform's install scripts run by the shell
  TempDir data_;
  TempDir scratch_;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;

 protected:
  FakeHost host_;
  ShellConfig config_;
  ShellSettings settings_;

 private:
  std::unique_ptr<Shell> shell_;

 protected:
  // Last: it stops (dropping what its tasks still wait for) before the shell they hold goes.
  Runtime rt_;
};

/// A ShellTest whose shell shows a service: a loopback server answers its "/health".
class ServiceShellTest : public ShellTest {
 protected:
  /// Stores a service record whose page is the health server's, with a real child behind it.
  void serve_health();

  HealthServer health_;
};

}  // namespace ostrin::test
