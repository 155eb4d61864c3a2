// The startup run: from the startup page to the service shown in the main window, one run at a
// time, and the watcher that brings the startup page back when that service ends by itself.
// Its steps that get the Platform ready are readiness (probe, plan, install or upgrade, probe
// again) and the Platform's setup, run once per version and home folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "facility/process.h"
#include "facility/task.h"
#include "facility/updater.h"
#include "install.h"
#include "manifest.h"
#include "splash.h"
#include "state.h"
#include "supervise.h"
#include "version.h"

namespace ostrin {

/// What the Platform steps use; the references outlive the run.
struct PlatformContext {
  Supervisor& supervisor;
  Splash& splash;
  StateFile& state;
  ManifestSource manifests;  // the dist client, the distribution base, the public key
  std::filesystem::path cli;
  std::filesystem::path home;
  std::filesystem::path scratch;
  std::optional<std::filesystem::path> own_folder;  // first on the install script's PATH
  std::chrono::steady_clock::duration probe_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration fetch_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration silence_limit = std::chrono::minutes(5);
};

/// The version that readiness settled on.
struct ReadyPlatform {
  Version version;
  bool installed_now = false;  // installed or upgraded in this run
};

/// Probes, plans and installs as needed. `install_env` is the Platform child environment
/// without extra folders; `update_problem` the one of a required shell update that this run
/// attempted and did not install (see DesktopGate). Error: the problem that ends the run
/// (with "重试", but for `update_problem` as it is).
Task<std::expected<ReadyPlatform, Problem>> platform_readiness(
    PlatformContext& context, std::optional<Manifest> newest, std::optional<Version> own,
    const std::optional<Problem>& update_problem, EnvChanges install_env);

/// Runs "setup --no-serve --no-input" unless this version in this home was set up already,
/// and records it in `setup_ok` after exit 0; logs "setup.incomplete" otherwise. `run_env`
/// is the Platform child environment with the cli's folder first.
Task<> platform_setup(PlatformContext& context, const ReadyPlatform& platform, EnvChanges run_env);

/// The oldest WebView2 runtime the pages work with, by major version.
inline constexpr std::uint32_t kWebView2Minimum = 111;

/// The major version in a WebView2 version text: the text up to its first "." read as an
/// unsigned 32-bit decimal with an optional leading "+"; none for anything else.
std::optional<std::uint32_t> webview2_major(std::string_view version);

/// The problem that ends a run on a WebView2 runtime older than the minimum (no "重试", with
/// the WebView2 download); none passes: a new enough runtime, a version text that cannot be
/// read, or no text at all (the runtime could not be asked).
std::optional<Problem> webview2_gate(const std::optional<std::string>& version);

/// What the desktop version gate hands on to the Platform steps.
struct DesktopGate {
  std::optional<Manifest> newest;  // to use from here on
  bool required_update = false;    // a required update of the shell was attempted
  bool restarting = false;         // and installed: the shell restarts into it
  /// Attempted and not installed: what a run left without a Platform to run says.
  std::optional<Problem> update_problem;
};

/// The problem of a run left without a Platform because its required update of the shell did
/// not happen: "…连上网再点重试", or, for a shell another installer laid out (`why` NotOurs),
/// to update it to `needed` through the system's package manager and open it again, without
/// "重试" (this process stays the old version).
Problem required_update_problem(updater::CheckFailure::Kind why, const Version& needed);

/// Whether the shell must update itself before the Platform steps: its own version is below
/// the newest manifest's `min_desktop` by release.
bool desktop_update_required(const std::optional<Manifest>& newest,
                             const std::optional<Version>& own);

/// A row of the shell's own download: "↓", "OSTRIN" and "已下 {done} MB / 共 {total} MB", or
/// "已下 {done} MB" without a total, in whole MiB rounded down.
Row download_row(std::uint64_t done, std::optional<std::uint64_t> total);

struct Shell;

/// The desktop version gate: when the update is required ("先更新桌面 App"), checks for it,
/// downloads it with rows on the startup page and installs it; a failure is logged
/// ("update.required_failed") and the run goes on without the newest manifest.
Task<DesktopGate> desktop_version_gate(Shell& shell, std::optional<Manifest> newest,
                                       std::optional<Version> own);

/// The update offer after a run that showed the service (see update_task); when a failed
/// install stopped that service, a new startup run follows.
Task<> offer_update(Shell& shell);

/// Requests a startup run: does nothing while the shell is exiting or a run is in progress;
/// otherwise sets `starting` and spawns the run, which ends with the service shown or a
/// problem on the startup page (dropped while exiting) and then clears `starting`. Any thread;
/// returns at once.
void start(Shell& shell);

}  // namespace ostrin
