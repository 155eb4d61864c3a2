// The fake Platform (tests/fixtures/fake_cirrix.py on Linux, the fake_cirrix program on
// Windows) installed under a home of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "facility/conventions.h"
#include "facility/process.h"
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
  /// Where an install puts the command line: {home}/bin/cirrix (cirrix.exe on Windows).
  std::filesystem::path cli() const {
    return home() / "bin" / ("cirrix" + std::string(kProgramSuffix));
  }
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

}  // namespace ostrin::test
