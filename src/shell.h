// The shell's configuration, resolved once at start from the user's folders, three
// environment variables (CIRRIX_HOME, CIRRIX_DESKTOP_CLI, CIRRIX_DIST) and the build.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/url/url.hpp>

#include "build_config.h"
#include "facility/folders.h"
#include "facility/host.h"
#include "facility/http.h"
#include "facility/runtime.h"
#include "facility/updater.h"
#include "facility/webview2.h"
#include "manifest.h"
#include "serve.h"
#include "splash.h"
#include "state.h"
#include "supervise.h"
#include "window.h"

namespace ostrin {

/// Looks up one environment variable; none when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
/// The process's own environment.
std::optional<std::string> process_environment(std::string_view name);

struct ShellConfig {
  boost::urls::url splash_url;
  std::filesystem::path log_folder;
  std::filesystem::path log_file;
  std::filesystem::path home;
  std::filesystem::path cli;
  bool from_source = false;
  std::filesystem::path scratch;
  /// The distribution base URL (ends in "/"), or the text shown when it is unusable.
  std::expected<boost::urls::url, std::string> dist;
  std::filesystem::path data_folder;
  std::filesystem::path state_path;
  std::string version;
};

/// The log folder, or the error that fails the start.
std::expected<std::filesystem::path, std::string> log_folder(const UserFolders& folders);

/// An absolute URL as a browser parses it: the scheme and an http(s) host in lower case; an
/// http(s) URL without a host or with a port above 65535 is refused. Error: the parser's text.
std::expected<boost::urls::url, std::string> parse_web_url(std::string_view text);

/// The distribution base from CIRRIX_DIST's value (none: the built-in endpoint).
std::expected<boost::urls::url, std::string> resolve_dist(std::optional<std::string> value);

/// The scratch folder, made one only this user can enter: the identifier in the user's runtime
/// folder, else "{identifier}-{user id}" in the system's temporary folder. Error: the text that
/// fails the start (also logged), for a folder that cannot be made or that is not the user's
/// alone (a link, another owner, access for others); nothing is written into such a folder.
std::expected<std::filesystem::path, std::string> scratch_folder(const UserFolders& folders);

/// Resolves the configuration, creates the scratch folder and logs "shell.start".
/// Error: the text that fails the start (no user home, no data folder, no scratch folder).
std::expected<ShellConfig, std::string> resolve_config(const Environment& environment,
                                                       const UserFolders& folders);

/// What the startup run and the quit guard take besides the configuration: the shipped values
/// by default; tests give their own key and shorter limits.
struct ShellSettings {
  using Duration = std::chrono::steady_clock::duration;
  /// Base64 of the updater's minisign public-key file; it verifies the Platform manifests too.
  std::string public_key = build::kUpdaterPubkey;
  /// The WebView2 runtime's version text, asked once per run; none passes the gate.
  std::function<std::optional<std::string>()> webview2_version = installed_webview2_version;
  std::chrono::seconds manifest_limit = kManifestLimit;  // both files of a manifest
  Duration probe_limit = std::chrono::seconds(30);       // `cirrix --version`
  Duration fetch_limit = std::chrono::seconds(60);       // the install script's download
  Duration silence_limit = std::chrono::minutes(5);      // install script, setup command
  Duration ready_limit = std::chrono::seconds(60);       // the service's readiness line
  std::chrono::milliseconds health_limit{2000};          // one "/health" request
  Duration turns_interval = std::chrono::seconds(3);     // between "/health" requests
  Duration trial_limit = std::chrono::seconds(60);       // a version on trial: its first page
  /// Where the shell's own updates come from and what they replace.
  std::function<updater::Settings()> updater_settings = updater::builtin_settings;
  /// Starts `executable`, the installed update, in place of this process after the shell's
  /// clean-up (should it not run, the running version runs again); none: the application only
  /// exits.
  std::function<void(const std::filesystem::path& executable)> restart;
  /// Starts `executable`, the version a trial that failed replaced, in place of this process
  /// after the shell's clean-up; none: the application only exits.
  std::function<void(const std::filesystem::path& executable)> roll_back;
};

/// The one shared context of the running shell: the configuration, fixed after start, and the
/// runtime holders, each behind its own lock or atomic. Built once by the setup hook; lives
/// until the process ends: the tasks it spawns hold it, so the runtime stops before it goes.
struct Shell {
  Shell(ShellConfig config, Host& host, Runtime& runtime, HttpClient dist_client,
        HttpClient local_client, std::shared_ptr<Supervisor> supervisor,
        ShellSettings settings = {});

  const ShellConfig config;
  const ShellSettings settings;
  Host& host;
  Runtime& runtime;
  const HttpClient dist_client;   // user agent OSTRIN/{version}, connect timeout 10 s
  const HttpClient local_client;  // never a proxy
  StateFile state;
  const std::shared_ptr<Supervisor> supervisor;
  Splash splash;
  Navigation navigation;
  Downloads downloads;

  /// The service shown now, if any.
  std::optional<ServiceRecord> service() const;
  /// Stores the record of a newly launched service, replacing (and dropping) any other.
  /// Returns the key its exit watcher recognises it by: a page address may come back.
  std::uint64_t store_service(ServiceRecord record);
  /// Empties the holder if it still holds the record stored under `key`; whether it did.
  bool take_service(std::uint64_t key);

  /// The shell's own PATH, read from the environment the first time and kept for the
  /// process's life; none when it is not set.
  std::optional<std::string> base_path();

  std::atomic<bool> starting{false};    // a startup run is in progress
  std::atomic<bool> quit_asked{false};  // a quit guard is deciding whether to quit
  /// The exit is decided ("quit.requested") or under way: no run starts, a run's problem and
  /// the service's end are no longer shown.
  std::atomic<bool> exiting{false};
  /// "update.unavailable" was logged: a shell without an updater says so once.
  std::atomic<bool> update_unavailable_logged{false};

 private:
  mutable std::mutex service_mutex_;
  std::optional<ServiceRecord> service_;
  std::uint64_t service_key_ = 0;  // of the record held, or of the last one stored
  std::mutex base_path_mutex_;
  std::optional<std::optional<std::string>> base_path_;  // outer: read yet
};

/// Builds the shell's clients and supervisor for `config`. Error: the text that fails the
/// setup (a client that cannot be built).
std::expected<std::unique_ptr<Shell>, std::string> build_shell(ShellConfig config, Host& host,
                                                               Runtime& runtime,
                                                               ShellSettings settings = {});

}  // namespace ostrin
