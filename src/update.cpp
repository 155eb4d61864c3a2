/*
 * Takes the shell to a newer version, and back again when the new one fails its trial. update_task
 * runs the offer in order: check_update, the question, the download, the wait for running turns,
 * then install_update; a failed check or download ends it with the children still running. The
 * trial functions look up the install root afresh from the configured executable and do nothing
 * when there is none. shell.exiting joins the two halves: install_update and give_up_trial set it
 * before they stop the children, and update_task and give_up_trial back off when it is already
 * set.
 */
#include "update.h"

#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "dialogs.h"
#include "facility/sync.h"
#include "facility/timeout.h"
#include "log.h"
#include "quit.h"
#include "shell.h"
#include "version.h"

namespace ostrin {
namespace {

constexpr std::string_view kUpdateTarget = "ostrin::update";
// Supervisor::shutdown may wait up to kFinalWait (3 s) more after this grace, so 5 + 3 = 8 s can
// pass before an install or a restart goes on, the readers' drains not counted.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// Asks until nothing stops the shell from going ahead: a running turn is either interrupted
// with the user's consent or waited for.
Task<> until_turns_allow(Shell& shell) {
  for (;;) {
    // Awaited apart from the `if`: g++ 12 miscompiles a co_await in a condition.
    const bool go_ahead = co_await confirm_interrupt(shell);
    if (go_ahead) co_return;
    // The loop asks again after this wait, because a new turn may have begun by then.
    co_await wait_turns_done(shell);
  }
}

// After a trial was given up: the children stopped, the version `current` names started.
Task<> leave_trial(Shell& shell, std::filesystem::path executable) {
  // The path is a parameter by value, so the coroutine owns it across this wait, long after
  // give_up_trial has returned.
  co_await shell.supervisor->shutdown(kShutdownGrace);
  shell.supervisor->kill_all();
  if (shell.settings.roll_back)
    shell.settings.roll_back(executable);
  else
    shell.host.exit(0);
}

}  // namespace

std::string offer_question(std::string_view version) {
  return fmt::format("桌面 App 有新版本 {}：现在更新？", version);
}

Task<std::expected<std::optional<Update>, updater::CheckFailure>> check_update(Shell& shell) {
  const std::optional<Version> own = own_version(shell.config.version);
  if (!own) co_return std::nullopt;
  auto made = updater::Updater::make(shell.dist_client, shell.settings.updater_settings());
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Holds its own copy of the running version. A feed text that does not parse becomes an error,
  // not an answer of "not newer". With 1.9.0 running, 1.9.0rc2 is not newer and 1.9.0.post1 is.
  updater::IsNewer is_newer =
      [mine = *own](std::string_view text) -> std::expected<bool, std::string> {
    auto version = Version::parse(text);
    if (!version) return std::unexpected(version.error().text());
    return *version > mine;
  };
  auto offered = co_await made->check(std::move(is_newer));
  if (!offered)
    co_return std::unexpected(
        updater::CheckFailure{updater::CheckFailure::Kind::Other, std::move(offered.error())});
  if (!*offered) co_return std::nullopt;
  // A release that failed its trial is still newer than the running version, so without this test
  // it would be offered again at the next check.
  if (made->given_up() == (*offered)->version) {
    log::info(kUpdateTarget, "update.skipped version={} reason=given up before",
              (*offered)->version);
    co_return std::nullopt;
  }
  // The updater moves along with the offer, so the download and the install use the one that found
  // the release.
  co_return Update{std::move(*made), std::move(**offered)};
}

void settle_update(Shell& shell) {
  // Not in a layout of ours: no update was ever installed, none can be on trial.
  auto root = InstallRoot::find(shell.settings.updater_settings().executable);
  if (!root) return;
  // Three outcomes: an error, nothing to settle (passed over in silence), or the version that was
  // rolled back.
  auto settled = root->settle();
  if (!settled)
    log::warn(kUpdateTarget, "update.settle_failed error={}", settled.error());
  else if (*settled)
    log::warn(kUpdateTarget, "update.rolled_back version={} running={}", **settled,
              shell.config.version);
}

void confirm_update(Shell& shell) {
  auto root = InstallRoot::find(shell.settings.updater_settings().executable);
  if (!root) return;
  auto confirmed = root->confirm();
  if (!confirmed)
    log::warn(kUpdateTarget, "update.confirm_failed error={}", confirmed.error());
  else if (*confirmed)
    log::info(kUpdateTarget, "update.confirmed version={}", shell.config.version);
}

bool give_up_trial(Shell& shell, std::string_view reason) {
  auto root = InstallRoot::find(shell.settings.updater_settings().executable);
  if (!root) return false;
  // The outer layer holds a failure, the inner one the executable to start next. An empty inner
  // value means there is no trial to give up, as when confirm_update came first.
  auto given_up = root->give_up();
  if (!given_up) {
    log::warn(kUpdateTarget, "update.give_up_failed error={}", given_up.error());
    return false;
  }
  if (!*given_up) return false;
  log::warn(kUpdateTarget, "update.trial_failed version={} reason={}", shell.config.version,
            reason);
  // A quit or an install under way ends the process anyway; the next start settles the trial.
  if (shell.exiting.exchange(true)) return true;
  // The shutdown can take seconds and this runs on the user-interface thread, so the rest goes to
  // a task. The exchange above has set exiting, which also keeps a second call from starting
  // another such task.
  shell.runtime.spawn(std::string(kUpdateTarget), leave_trial(shell, std::move(**given_up)));
  return true;
}

Task<> watch_trial(Shell& shell) {
  auto root = InstallRoot::find(shell.settings.updater_settings().executable);
  if (!root || !root->on_trial()) co_return;
  co_await sleep_for(shell.settings.trial_limit);
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(shell.settings.trial_limit);
  // A limit of 30 s reads "no page within 30000 ms".
  const std::string reason = fmt::format("no page within {} ms", limit.count());
  // Decided where the page's arrival confirms the trial.
  auto [sender, receiver] = one_shot<bool>();
  shell.host.run_on_ui([&shell, reason, sender = std::move(sender)]() mutable {
    sender.send(give_up_trial(shell, reason));
  });
  // Keeps the task alive until the user-interface thread has decided, so it does not end with the
  // decision still queued.
  co_await receiver.receive();
}

Task<std::expected<void, std::string>> install_update(Shell& shell, const Update& update,
                                                      const updater::VerifiedPackage& package) {
  // Before the children stop: the service's exit watcher stays silent, no run starts.
  shell.exiting.store(true);
  co_await shell.supervisor->shutdown(kShutdownGrace);
  log::info(kUpdateTarget, "update.install version={}", update.offer.version);
  auto executable = update.updater.install(update.offer, package);
  if (!executable) {
    // Reopened before exiting is cleared: whoever sees the flag down can already spawn children
    // again.
    shell.supervisor->reopen();
    shell.exiting.store(false);
    shell.host.bring_main_to_front();
    co_return std::unexpected(std::move(executable.error()));
  }
  // shutdown stops waiting at its limits; this ends whatever outlived them before the new version
  // starts.
  shell.supervisor->kill_all();
  if (shell.settings.restart)
    shell.settings.restart(*executable);
  else
    shell.host.exit(0);
  co_return std::expected<void, std::string>{};
}

Task<UpdateEnd> update_task(Shell& shell) {
  auto checked = co_await check_update(shell);
  // Has to come before the general failure test below, which would log a warning at every start
  // for a shell that another installer laid out.
  if (!checked && checked.error().kind == updater::CheckFailure::Kind::NotOurs) {
    // By design, not a fault: said once, not at every start of the service.
    if (!shell.update_unavailable_logged.exchange(true))
      log::info(kUpdateTarget, "update.unavailable reason={}", checked.error().text);
    co_return UpdateEnd::Done;
  }
  if (!checked) {
    log::warn(kUpdateTarget, "update.check_failed reason={}", checked.error().text);
    co_return UpdateEnd::Done;
  }
  if (!*checked) co_return UpdateEnd::Done;
  const Update update = std::move(**checked);
  log::info(kUpdateTarget, "update.available version={}", update.offer.version);
  const bool accepted = co_await ask(shell.host, offer_question(update.offer.version),
                                     std::string(kUpdateNow), std::string(kUpdateLater));
  if (!accepted) co_return UpdateEnd::Done;

  // Downloaded before until_turns_allow, so a failure here costs the user no running turn.
  auto package = co_await update.updater.download(update.offer);
  if (!package) {
    log::warn(kUpdateTarget, "update.download_failed error={}", package.error().text);
    // The signature text promises no new try at the next start, which the download text does.
    const bool signature = package.error().kind == updater::DownloadFailure::Kind::Signature;
    co_await tell(shell.host,
                  std::string(signature ? kSignatureFailureText : kDownloadFailureText));
    co_return UpdateEnd::Done;
  }
  co_await until_turns_allow(shell);
  // A quit decided meanwhile wins: the next start offers the release again.
  if (shell.exiting.load()) co_return UpdateEnd::Done;

  // show_splash also withdraws the service's origin from the window, so after a failed install the
  // old page does not come back by itself; the service has to be shown again.
  shell.splash.begin(std::string(kUpdatingStatus));
  shell.navigation.show_splash();
  auto installed = co_await install_update(shell, update, *package);
  if (installed) co_return UpdateEnd::Done;
  // By now install_update has reopened the supervisor and cleared exiting, so the caller can act
  // on ServiceStopped and start the service again.
  log::warn(kUpdateTarget, "update.install_failed reason={}", installed.error());
  co_await tell(shell.host, std::string(kInstallFailureText));
  co_return UpdateEnd::ServiceStopped;
}

}  // namespace ostrin
