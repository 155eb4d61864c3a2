// Entry and application assembly: the built-in configuration, the page commands and the
// hooks that bring the shell to life, answer a second launch, a close request and the exit.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assets.h"
#include "build_config.h"
#include "commands.h"
#include "facility/app.h"
#include "facility/folders.h"
#include "facility/memory.h"
#include "facility/restart.h"
#include "facility/runtime.h"
#include "log.h"
#include "quit.h"
#include "shell.h"
#include "startup.h"
#include "update.h"

namespace ostrin {
namespace {

constexpr std::string_view kTarget = "ostrin";
constexpr auto kShutdownGrace = std::chrono::seconds(5);

BuiltInConfig built_in_config() {
  BuiltInConfig config;
  config.name = "ostrin.conf";
  config.identifier = build::kIdentifier;
  config.icon_pngs = app_icon_pngs();
  config.main_window = WindowEntry{.page = "index.html",
                                   .title = build::kProductName,
                                   .width = 1280,
                                   .height = 820,
                                   .min_width = 960,
                                   .min_height = 600};
  config.assets = embedded_assets();
  config.content_security_policy = page_content_security_policy();
  config.background = page_background(false);
  config.dark_background = page_background(true);
  return config;
}

// What main execs once the application has ended.
struct Restart {
  std::filesystem::path executable;
  bool rerun_if_unrunnable = false;  // an update that cannot run: this version runs again
};

// What the hooks share. The shell outlives the runtime's tasks: the runtime ends first.
struct Running {
  std::unique_ptr<Shell> shell;
  std::unique_ptr<Runtime> runtime;
  std::vector<int> inherited_children;  // of the program this process replaced, if any
  std::mutex restart_mutex;
  std::optional<Restart> restart;
};

// The restart into an installed update, or back from a trial that failed: the application ends
// as on a quit (children stopped, the window's state saved, the instance's name and lock given
// up with the host), then main execs the executable with the original arguments.
ShellSettings restart_settings(Running& running, App& app) {
  const auto restart_with = [&running, &app](bool rerun_if_unrunnable) {
    return [&running, &app, rerun_if_unrunnable](const std::filesystem::path& executable) {
      {
        std::lock_guard lock(running.restart_mutex);
        running.restart = Restart{executable, rerun_if_unrunnable};
      }
      app.exit(0);
    };
  };
  ShellSettings settings;
  settings.restart = restart_with(true);
  settings.roll_back = restart_with(false);
  return settings;
}

// Replaces this process with the restart's executable; returns only when nothing could run.
int restart(const Restart& into, const std::vector<std::string>& arguments) {
  const auto failed = [](const std::filesystem::path& program, const std::string& error,
                         bool running_next) {
    log::error(kTarget, "update.restart_failed executable={} error={}", program.string(), error);
    // The user keeps a shell: this version again, whose start gives the update up.
    if (running_next) log::warn(kTarget, "update.rerun version={}", build::kVersion);
  };
  if (into.rerun_if_unrunnable)
    replace_or_rerun(into.executable, arguments, failed);
  else
    failed(into.executable, replace_process(into.executable, arguments), false);
  return 1;
}

WindowHandlers window_handlers(Shell& shell) {
  return WindowHandlers{
      .first_page = [&shell] { return shell.navigation.first_page(); },
      .navigation = [&shell](
                        const std::string& url,
                        NavigationTarget target) { return shell.navigation.decide(url, target); },
      .window_page =
          [&shell](const std::string& url) { return shell.navigation.window_may_show(url); },
      .new_window = [&shell](const std::string& url) { shell.navigation.decide_new_window(url); },
      .page_load =
          [&shell, seen = false](PageLoad event, const std::string& url) mutable {
            shell.navigation.page_loaded(event, url);
            if (event != PageLoad::Finished) return;
            // What the start and the page's load freed goes back to the system.
            release_free_heap();
            // The first page shown: this version works, and stays, if it was on trial.
            if (!std::exchange(seen, true)) confirm_update(shell);
          },
      .download_requested =
          [&shell](const std::string& url, const std::optional<std::filesystem::path>& proposed) {
            return shell.downloads.requested(url, proposed);
          },
      .download_finished = [&shell](const std::string& url,
                                    const std::optional<std::filesystem::path>& path,
                                    bool success) { shell.downloads.finished(url, path, success); },
      .web_process_ended =
          [&shell](const std::string& reason) { shell.navigation.web_process_ended(reason); },
      // A version on trial that cannot show a page goes back to the one it replaced.
      .view_failed =
          [&shell](const std::string&) { give_up_trial(shell, "the window has no view"); },
  };
}

std::expected<void, std::string> set_up(Running& running, const BuiltInConfig& config, App& app) {
  const UserFolders folders = user_folders();
  auto logs = log_folder(folders);
  if (!logs) return std::unexpected(logs.error());
  log::install(*logs);  // reports its own failure on standard error
  if (!running.inherited_children.empty()) {
    log::info(kTarget, "shell.inherited_children count={}", running.inherited_children.size());
    if (auto reaping = reap_inherited(std::move(running.inherited_children)); !reaping)
      log::warn(kTarget, "shell.reap_failed error={}", reaping.error());
  }
  auto resolved = resolve_config(process_environment, folders);
  if (!resolved) return std::unexpected(resolved.error());
  running.runtime = std::make_unique<Runtime>();
  auto built =
      build_shell(std::move(*resolved), app, *running.runtime, restart_settings(running, app));
  if (!built) return std::unexpected(built.error());
  running.shell = std::move(*built);
  Shell& shell = *running.shell;
  settle_update(shell);
  running.runtime->spawn("ostrin::update", watch_trial(shell));

  if (!config.main_window) return std::unexpected(config.name + " 里没有 main 窗口");
  // The Platform's checks and the service's start go on while the window and its engine
  // module come up; the window loads the service directly when it is ready first.
  start(shell);
  return app.create_main_window(*config.main_window, window_handlers(shell),
                                shell.config.data_folder / ".window-state.json");
}

}  // namespace
}  // namespace ostrin

int main(int argc, char** argv) {
  using namespace ostrin;
  Running running;
  // Before this program starts any child: those there now are the replaced program's.
  running.inherited_children = inherited_children();
  const std::vector<std::string> arguments(argv, argv + argc);
  const BuiltInConfig config = built_in_config();
  AppHooks hooks;
  hooks.setup = [&](App& app) { return set_up(running, config, app); };
  hooks.command = [&](const std::string& name, const nlohmann::json& args,
                      const ChannelArgument& channel) -> std::expected<void, std::string> {
    if (!running.shell) return std::unexpected(std::string("the shell is not ready"));
    return run_command(*running.shell, name, args, channel);
  };
  hooks.second_launch = [&] {
    log::info(kTarget, "single_instance.second_launch");
    if (running.shell) running.shell->host.bring_main_to_front();
  };
  hooks.close_requested = [&] {
    if (running.shell) request_quit(*running.shell);
  };
  hooks.exit = [&] {
    if (!running.shell) return;
    Shell& shell = *running.shell;
    shell.exiting = true;
    shell.splash.detach();
    running.runtime->block_on(shell.supervisor->shutdown(kShutdownGrace));
    // No task may reach the host once its loop is over (a quit question still waiting for
    // the service's answer, say): the host ends before the runtime would.
    running.runtime->stop();
  };
  const int status = run_app(config, hooks);
  std::optional<Restart> restart_into;
  {
    std::lock_guard lock(running.restart_mutex);
    restart_into = running.restart;
  }
  if (!restart_into) return status;
  // Every line is written through already; the host is gone, and with it the single instance.
  return restart(*restart_into, arguments);
}
