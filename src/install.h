// Installing the Platform: the install script of a release, fetched, checked against the
// signed manifest and run under the supervisor with its progress lines on the startup page;
// the probe of the installed Platform's version; and the plan that decides between them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <boost/url/url.hpp>

#include "facility/http.h"
#include "facility/process.h"
#include "facility/task.h"
#include "manifest.h"
#include "splash.h"
#include "supervise.h"
#include "version.h"

namespace ostrin {

/// What to install: a release and the digests its signed manifest gives.
struct InstallJob {
  Version version;
  std::string script_digest;  // of the install script this system runs, lower-case hex
  std::string wheel_digest;   // handed to the script, which checks the wheel itself
};

struct InstallOutcome {
  enum class Kind { Done, Busy, Failed };
  Kind kind = Kind::Done;
  std::string text;  // Failed only: why

  static InstallOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  /// `Done`, `Busy`, or `Failed("{text}")`.
  std::string diagnostic() const;
  bool operator==(const InstallOutcome&) const = default;
};

/// Everything a run of the install script uses. The references outlive the run.
struct InstallContext {
  HttpClient& client;                                 // the dist client
  std::expected<boost::urls::url, std::string> base;  // the distribution base
  std::filesystem::path scratch;                      // the script is written here
  Supervisor& supervisor;
  Splash& splash;
  EnvChanges env;                                   // the Platform child environment, no extras
  std::optional<std::filesystem::path> own_folder;  // put first on the script's PATH
  std::chrono::steady_clock::duration fetch_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration silence_limit = std::chrono::minutes(5);
};

/// The most an install script may weigh.
inline constexpr std::size_t kInstallScriptMaxBytes = 16 << 20;

/// Fetches {version}/install.{ext} (the system's script: sh or ps1), checks its SHA-256,
/// writes install-{version}.{ext} to the scratch folder and runs it with the system's
/// interpreter; its progress lines become splash rows. The script is deleted afterwards.
Task<InstallOutcome> run_install(InstallJob job, InstallContext context);

/// The installed Platform's version: `cli --version` run with `env` in `scratch`; none when
/// the program is missing, cannot start, answers badly, exits other than 0 or takes longer
/// than `limit` (then it is killed).
Task<std::optional<Version>> probe_platform(
    Supervisor& supervisor, std::filesystem::path cli, std::filesystem::path scratch,
    EnvChanges env, std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

/// The version in the answer to "cirrix --version": the first standard-output line that
/// starts with "cirrix " names it; none when there is no such line or its version is no
/// version (later lines are not tried).
std::optional<Version> version_answer(std::span<const std::string> lines);

/// What to do about the Platform.
struct Plan {
  enum class Kind { Ready, Install, NoTarget };
  Kind kind = Kind::Ready;
  Version version;        // Install only
  bool required = false;  // Install only: no usable Platform to fall back on

  /// `Ready`, `NoTarget`, or `Install { version: {diagnostic}, required: {true|false} }`.
  std::string diagnostic() const;
  bool operator==(const Plan&) const = default;
};

/// The plan from the probed version, the minimum, the newest manifest of this start and the
/// shell's own version; logs "platform.plan installed={installed} plan={plan}".
Plan decide_plan(const std::optional<Version>& installed, const Version& minimum,
                 const std::optional<Manifest>& newest, const std::optional<Version>& own);

/// The version to run, or the problem "没有能跑的平台：点重试".
std::expected<Version, Problem> use_version(const std::optional<Version>& version);

}  // namespace ostrin
