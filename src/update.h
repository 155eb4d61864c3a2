// The shell's own updates: the offer after a successful start (check, ask, download, confirm,
// install) and the operations a start's required update drives with rows of its own. Failures
// of the check and the download are English texts for the log; what the user reads is here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "facility/host.h"
#include "facility/task.h"
#include "facility/updater.h"

namespace ostrin {

struct Shell;

inline constexpr std::string_view kUpdateNow = "现在更新";
inline constexpr std::string_view kUpdateLater = "以后再说";
inline constexpr std::string_view kUpdatingStatus = "正在更新桌面 App";
inline constexpr std::string_view kSignatureFailureText =
    "新版的包与签名对不上，没有装，先照旧用这一版";
inline constexpr std::string_view kDownloadFailureText = "新版没下载完，下次打开再更新";
inline constexpr std::string_view kInstallFailureText = "新版没装上，下次打开再更新";

/// "桌面 App 有新版本 {version}：现在更新？"
std::string offer_question(std::string_view version);

/// A newer release and the updater that found it: what downloads and installs it.
struct Update {
  updater::Updater updater;
  updater::Offer offer;
};

/// None at once, without any request, for a shell without a version of its own; else reads the
/// feed with the updater of the shell's settings. None: no newer release. Error: the updater
/// cannot be built (NotOurs: files another installer laid out; Other: unusable settings) or
/// the check failed (Other).
Task<std::expected<std::optional<Update>, updater::CheckFailure>> check_update(Shell& shell);

/// Sets `exiting`, shuts the supervisor down, logs "update.install version={version}" and
/// installs. Installed: kills what is left and hands the new executable to the shell's restart
/// hook (without one the application exits, and the next launch is the new version); `exiting`
/// stays set. Error: the facility's text, once the supervisor is reopened, `exiting` cleared
/// and the main window brought to the front. Blocks its worker on the disk while installing.
Task<std::expected<void, std::string>> install_update(Shell& shell, const Update& update,
                                                      const updater::VerifiedPackage& package);

/// At a start, before the window: an update on trial that is not this version never showed
/// its window, so it is given up (logged with "update.rolled_back") and not offered again.
void settle_update(Shell& shell);

/// Once the window has shown a page: this version, if on trial, becomes the one started.
void confirm_update(Shell& shell);

/// When the window cannot show a page: a version on trial is given up at once (logged with
/// "update.trial_failed"), the children are stopped and the shell restarts into the version
/// `current` names, whose start settles the trial. Nothing for a version on no trial, or once
/// the shell is exiting. Whether the trial was given up. User-interface thread only, as
/// confirm_update, so that one of the two decides.
bool give_up_trial(Shell& shell, std::string_view reason);

/// For a start on trial: gives the trial up when the window has shown no page within the
/// settings' trial limit. Ends at once for a start on no trial.
Task<> watch_trial(Shell& shell);

/// How the offer ended for the one that started it.
enum class UpdateEnd {
  Done,            // nothing to follow: no update, declined, failed before the install, installed
  ServiceStopped,  // the install failed after the service was stopped for it: a new run is due
};

/// The optional offer after a successful start: checks, asks, downloads, waits for running
/// assistant turns as the user chooses, shows "正在更新桌面 App" on the startup page and
/// installs; tells the user of a failed download or install. Logs what it cannot do; never
/// throws on a failure it expects. A shell laid out by another installer has no updater: that
/// is logged once per process, at Info ("update.unavailable reason={reason}").
Task<UpdateEnd> update_task(Shell& shell);

}  // namespace ostrin
