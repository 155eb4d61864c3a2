// The startup run's steps that get the Platform ready: readiness (probe, plan, install or
// upgrade, probe again) and the Platform's setup, run once per version and home folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "facility/process.h"
#include "facility/task.h"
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
/// without extra folders. Error: the problem that ends the run (always with "重试").
Task<std::expected<ReadyPlatform, Problem>> platform_readiness(PlatformContext& context,
                                                               std::optional<Manifest> newest,
                                                               std::optional<Version> own,
                                                               bool required_update,
                                                               EnvChanges install_env);

/// Runs "setup --no-serve --no-input" unless this version in this home was set up already,
/// and records it in `setup_ok` after exit 0; logs "setup.incomplete" otherwise. `run_env`
/// is the Platform child environment with the cli's folder first.
Task<> platform_setup(PlatformContext& context, const ReadyPlatform& platform, EnvChanges run_env);

struct Shell;

/// Requests a startup run: does nothing while one is in progress or the shell is exiting;
/// otherwise sets `starting` and runs the sequence as a task. Any thread.
void start(Shell& shell);

}  // namespace ostrin
