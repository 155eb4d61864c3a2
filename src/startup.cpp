/*
 * Takes one start from the first check to the running service, and shows on the splash why a run
 * stopped. start() claims the `starting` flag and spawns run(), which awaits run_steps() and
 * displays the Problem it may return. The order of the steps matters: the newest manifest decides
 * whether the desktop app must update first, what that gate leaves of the manifest feeds the
 * Platform plan, and the service is launched last. hand_over() then leaves a watcher task behind,
 * and perhaps an update offer that can call start() again.
 */
#include "startup.h"

#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "facility/timeout.h"
#include "log.h"
#include "platform_env.h"
#include "progress.h"
#include "shell.h"
#include "update.h"

namespace ostrin {
namespace {

constexpr std::string_view kStartupTarget = "ostrin::startup";
// The label of the shell's own rows.
constexpr std::string_view kShellLabel = build::kProductName;

std::unexpected<Problem> problem(std::string text) {
  return std::unexpected(Problem::with_retry(std::move(text)));
}

using Steps = std::expected<void, Problem>;

// An optional upgrade that did not happen: the installed version runs.
std::expected<ReadyPlatform, Problem> keep_installed(const std::optional<Version>& installed) {
  auto version = use_version(installed);
  if (!version) return std::unexpected(version.error());
  // The false marks the version as not installed in this run, so platform_setup may skip a setup
  // it has already recorded.
  return ReadyPlatform{*version, false};
}

}  // namespace

// Probes, plans, installs when the plan says so, and probes again. plan.required settles what a
// failure on the way means: a required install ends the start with a problem, while an optional
// upgrade gives way to the installed version.
Task<std::expected<ReadyPlatform, Problem>> platform_readiness(
    PlatformContext& context, std::optional<Manifest> newest, std::optional<Version> own,
    const std::optional<Problem>& update_problem, EnvChanges install_env) {
  const auto probe = [&] {
    return probe_platform(context.supervisor, context.cli, context.scratch, install_env,
                          context.probe_limit);
  };
  const std::optional<Version> installed = co_await probe();
  const Plan plan = decide_plan(installed, min_platform(), newest, own);
  switch (plan.kind) {
    case Plan::Kind::Ready:
      co_return keep_installed(installed);
    case Plan::Kind::NoTarget:
      // desktop_version_gate drops the manifest when a required update fails, which can leave no
      // target here; its problem then tells more than the general text.
      if (update_problem) co_return std::unexpected(*update_problem);
      co_return problem("取不到平台的最新版本：连上网再点重试");
    case Plan::Kind::Install:
      break;
  }

  if (!context.manifests.base) {
    if (plan.required) co_return problem(context.manifests.base.error());
    co_return keep_installed(installed);
  }
  auto manifest = co_await manifest_for_release(context.manifests, plan.version, newest);
  if (!manifest) {
    if (plan.required)
      co_return problem(
          fmt::format("取不到 {} 的签名清单：{}", plan.version.display(), manifest.error()));
    log::warn(kStartupTarget, "platform.upgrade_skipped reason={}", manifest.error());
    co_return keep_installed(installed);
  }

  context.splash.set_status(installed ? fmt::format("升级平台到 {}", plan.version.display())
                                      : std::string("第一次打开：装平台"));
  InstallJob job{plan.version, install_script_digest(*manifest), manifest->sha256_wheel};
  InstallContext install{context.manifests.client, context.manifests.base, context.scratch,
                         context.supervisor,       context.splash,         install_env,
                         context.own_folder,       context.fetch_limit,    context.silence_limit};
  const InstallOutcome outcome = co_await run_install(std::move(job), std::move(install));
  switch (outcome.kind) {
    case InstallOutcome::Kind::Done: {
      // An install that reports success still has to prove itself: the command must answer the
      // probe and reach the minimum version.
      const auto now = co_await probe();
      if (now && !now->below_by_release(min_platform())) co_return ReadyPlatform{*now, true};
      if (plan.required) co_return problem("装完还是跑不起来：点重试，或打开日志看看");
      co_return keep_installed(installed);
    }
    case InstallOutcome::Kind::Busy:
      if (plan.required)
        co_return problem(
            "平台在后台还开着（网页版服务或实验）：关掉网页版服务的窗口，或等实验跑完再点重试");
      break;
    case InstallOutcome::Kind::Failed:
      if (plan.required) co_return problem(fmt::format("平台没装上：{}", outcome.text));
      break;
  }
  log::warn(kStartupTarget, "platform.upgrade_skipped outcome={}", outcome.diagnostic());
  co_return keep_installed(installed);
}

Task<> platform_setup(PlatformContext& context, const ReadyPlatform& platform, EnvChanges run_env) {
  // Setup is recorded per version and home, so a change of either runs it again, as does a
  // Platform installed in this run even when the key matches.
  const std::string key = fmt::format("{} {}", platform.version.display(), context.home.string());
  if (!platform.installed_now && context.state.load().setup_ok == key) co_return;

  context.splash.set_status("准备 Git、Claude Code 与 Codex");
  Splash& splash = context.splash;
  const LineHandler rows = [&splash](ChildKind, Stream, const std::string& line) {
    if (auto row = parse_progress_line(line)) splash.set_row(std::move(*row));
  };
  ChildSpec child_request{
      ProcessSpec{
          context.cli, {"setup", "--no-serve", "--no-input"}, std::move(run_env), context.scratch},
      ChildKind::Setup};
  auto child = co_await context.supervisor.spawn(std::move(child_request), rows);
  bool ok = false;
  if (child) {
    const auto ended =
        co_await context.supervisor.wait_with_silence_limit(*child, context.silence_limit);
    ok = std::holds_alternative<ChildEnd>(ended) && std::get<ChildEnd>(ended).code == 0;
  }
  // A child that did not spawn, or whose wait gave anything but a ChildEnd with code 0, counts as
  // incomplete. That does not stop the start; the key is not saved, so a setup not recorded before
  // is tried again next time.
  if (!ok) {
    log::warn(kStartupTarget, "setup.incomplete version={}", platform.version.display());
    co_return;
  }
  context.state.update([&](ShellState& state) { state.setup_ok = key; });
}

// Reads the digits before the first dot: "120.0.2210.91" gives 120, and a text without a dot is
// read whole. One leading plus is accepted; an empty part or any other character gives none.
std::optional<std::uint32_t> webview2_major(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : major) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    // Checked after each digit, so the 64-bit value stays far from overflow: 4294967295 passes,
    // 4294967296 gives none.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Refuses a major it could read and found too low; an absent or unreadable version passes. The
// problem offers the download button and no retry.
std::optional<Problem> webview2_gate(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  const auto major = webview2_major(*version);
  if (!major || *major >= kWebView2Minimum) return std::nullopt;
  return Problem{
      fmt::format("WebView2 是 {}，页面要 {} 以上：装上微软的新版再打开", *major, kWebView2Minimum),
      false, true};
}

bool desktop_update_required(const std::optional<Manifest>& newest,
                             const std::optional<Version>& own) {
  return newest && own && own->below_by_release(newest->min_desktop);
}

// Counts whole units of 1048576 bytes, rounded down: 3500000 of 10485760 bytes reads "已下 3 MB / 共
// 10 MB". The label is the same each time, so set_row replaces the row instead of adding one.
Row download_row(std::uint64_t done, std::optional<std::uint64_t> total) {
  constexpr std::uint64_t kMiB = 1 << 20;
  std::string note = fmt::format("已下 {} MB", done / kMiB);
  if (total) note += fmt::format(" / 共 {} MB", *total / kMiB);
  return Row{"↓", std::string(kShellLabel), std::move(note)};
}

namespace {

// Bytes of the shell's own download so far, written by the transfer thread.
struct DownloadProgress {
  std::mutex mutex;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  bool changed = false;

  std::optional<Row> take_row() {
    std::lock_guard lock(mutex);
    if (!std::exchange(changed, false)) return std::nullopt;
    return download_row(done, total);
  }
};

// The download's rows, at the pace the page takes them; the transfer thread only counts, it
// never reaches the runtime.
Task<> show_progress(Splash& splash, std::shared_ptr<DownloadProgress> progress) {
  // Has no exit of its own: the `||` in download_with_rows cancels it once the download ends,
  // which is why the result is taken from index 0 there.
  for (;;) {
    co_await sleep_for(Splash::kRowInterval);
    if (auto row = progress->take_row()) splash.set_row(std::move(*row));
  }
}

Task<std::expected<updater::VerifiedPackage, std::string>> download_with_rows(
    Shell& shell, const Update& update) {
  auto progress = std::make_shared<DownloadProgress>();
  ChunkObserver observer = [progress](std::size_t length, std::optional<std::uint64_t> total) {
    std::lock_guard lock(progress->mutex);
    progress->done += length;
    progress->total = total;
    progress->changed = true;
  };
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (update.updater.download(update.offer, std::move(observer)) ||
                         show_progress(shell.splash, progress));
  // Bytes counted after the last tick would otherwise go unshown; on a failed download this row
  // keeps the final amount.
  if (auto row = progress->take_row()) shell.splash.set_row(std::move(*row));
  auto package = std::get<0>(std::move(raced));
  if (!package) co_return std::unexpected(std::move(package.error().text));
  shell.splash.set_row(
      Row{"✓", std::string(kShellLabel), fmt::format("{}，下载完成", update.offer.version)});
  co_return std::move(*package);
}

// The update the newest manifest demands: checked, downloaded with rows, installed. Error: why
// it did not happen.
Task<std::expected<void, updater::CheckFailure>> required_update(Shell& shell) {
  const auto other = [](std::string text) {
    return std::unexpected(updater::CheckFailure{updater::CheckFailure::Kind::Other, text});
  };
  auto checked = co_await check_update(shell);
  // Passed on with its kind, since NotOurs changes the text and buttons in
  // required_update_problem; the failures further down become Other.
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (!*checked) co_return other("没有可用的新版");
  const Update update = std::move(**checked);
  auto package = co_await download_with_rows(shell, update);
  if (!package) co_return other(std::move(package.error()));
  auto installed = co_await install_update(shell, update, *package);
  if (!installed) co_return other(std::move(installed.error()));
  co_return std::expected<void, updater::CheckFailure>{};
}

}  // namespace

// Retry is offered unless the kind is NotOurs, where trying again could not help because a package
// manager owns the app; that text names the version needed.
Problem required_update_problem(updater::CheckFailure::Kind why, const Version& needed) {
  if (why != updater::CheckFailure::Kind::NotOurs)
    return Problem::with_retry("桌面 App 要先更新到新版，更新没装上：连上网再点重试");
  return Problem{fmt::format("这个桌面 App 是系统的软件包管理器装的，不能自己更新：请用软件包管理器"
                             "把它更新到 {} 或更新的版本，再重新打开",
                             needed.display()),
                 false, false};
}

// Has three outcomes. No update is demanded: the manifest goes on to the Platform steps. The
// update was installed: `restarting` is set and run_steps ends there. The update failed: the
// manifest is withheld, so platform_readiness plans without it, and the problem travels along for
// the case that no target is left.
Task<DesktopGate> desktop_version_gate(Shell& shell, std::optional<Manifest> newest,
                                       std::optional<Version> own) {
  if (!desktop_update_required(newest, own))
    co_return DesktopGate{std::move(newest), false, false, std::nullopt};
  const Version needed = newest->min_desktop;
  shell.splash.set_status("先更新桌面 App");
  auto updated = co_await required_update(shell);
  if (updated) co_return DesktopGate{std::nullopt, true, true, std::nullopt};
  log::warn(kStartupTarget, "update.required_failed reason={}", updated.error().text);
  Problem problem = required_update_problem(updated.error().kind, needed);
  // Shown now too: a run that goes on with the installed Platform ends on the service.
  if (updated.error().kind == updater::CheckFailure::Kind::NotOurs)
    shell.splash.set_row(Row{"!", std::string(kShellLabel), problem.text});
  co_return DesktopGate{std::nullopt, true, false, std::move(problem)};
}

namespace {

// Wraps a plain call in a Task so that run_steps can join it to the manifest refresh with `&&`.
Task<std::optional<std::string>> read_base_path(Shell& shell) {
  co_return shell.base_path();
}

// On the saved port, once more on one the system chooses when that one is taken; the port of
// a first launch is saved, a saved one is never replaced.
Task<std::expected<ServiceRecord, ServeError>> launch(Shell& shell, const EnvChanges& run_env) {
  const std::optional<std::uint16_t> saved = shell.state.load().port;
  const auto request = [&](std::uint16_t port) {
    return ServeRequest{shell.config.cli, run_env, port, shell.config.scratch,
                        shell.settings.ready_limit};
  };
  auto service =
      co_await launch_service(*shell.supervisor, shell.splash, request(saved.value_or(0)));
  // A second try needs a saved port that was refused. With 8123 saved but taken, the service runs
  // on some other port this time and 8123 stays saved for the next start.
  if (!service && saved && service.error().kind == ServeError::Kind::PortUnusable) {
    log::warn(kStartupTarget, "serve.port_busy port={} fallback=os", *saved);
    service = co_await launch_service(*shell.supervisor, shell.splash, request(0));
  }
  if (service && !saved) {
    const std::uint16_t port = service->page.port_number();
    shell.state.update([port](ShellState& state) { state.port = port; });
  }
  co_return service;
}

// Brings the startup page back with "重试" when the service stored under `key` ends, unless the
// shell replaced or removed that record itself or its exit is decided (a quit only being asked
// about does not count: the page comes back behind the question).
Task<> watch_service(Shell& shell, std::uint64_t key, std::string url, ChildHandle child) {
  const std::optional<int> code = co_await shell.supervisor->wait(std::move(child));
  // The holder is emptied before `exiting` is looked at, so the record of an ended service does
  // not stay behind during an exit.
  if (!shell.take_service(key)) co_return;
  if (shell.exiting.load()) co_return;
  log::warn(kStartupTarget, "serve.died url={} code={}", url, optional_text(code));
  // begin() clears the problem, so it has to come before set_problem().
  shell.splash.begin("服务停了");
  shell.splash.set_problem(Problem::with_retry("服务停了：点重试"));
  shell.navigation.show_splash();
}

void hand_over(Shell& shell, ServiceRecord service, bool required_update) {
  // Copied out first, since storing moves the record. Storing comes before spawning: the watcher
  // needs the key, and a service that ends at once is still found under it.
  const boost::urls::url page = service.page;
  ChildHandle child = service.child;
  const std::uint64_t key = shell.store_service(std::move(service));
  shell.runtime.spawn(std::string(kStartupTarget),
                      watch_service(shell, key, std::string(page.buffer()), std::move(child)));
  shell.navigation.show_service(page);
  if (!required_update) shell.runtime.spawn("ostrin::update", offer_update(shell));
}

Task<Steps> run_steps(Shell& shell) {
  const ShellSettings& settings = shell.settings;
  shell.splash.begin("正在打开");
  if (auto too_old = webview2_gate(settings.webview2_version()))
    co_return std::unexpected(std::move(*too_old));

  shell.splash.set_status("查新版本");
  ManifestSource source{shell.dist_client, shell.config.dist, settings.public_key,
                        settings.manifest_limit};
  using namespace asio::experimental::awaitable_operators;
  auto joined = co_await (refresh_newest_manifest(source, shell.state) && read_base_path(shell));
  // The join yields a tuple, and each std::get moves out its own element, so `joined` can be taken
  // from twice.
  const std::optional<std::string> base_path = std::get<1>(std::move(joined));
  const std::optional<Version> own = own_version(shell.config.version);
  std::optional<Manifest> newest = std::get<0>(std::move(joined));
  DesktopGate gate = co_await desktop_version_gate(shell, std::move(newest), own);
  if (gate.restarting) co_return Steps{};  // into the update just installed

  const EnvChanges install_env = platform_child_env({}, base_path);
  std::vector<std::filesystem::path> cli_folder;
  // A bare command name has no parent path and adds no folder. The folder goes into run_env;
  // install_env is built without it.
  if (shell.config.cli.has_parent_path()) cli_folder.push_back(shell.config.cli.parent_path());
  const EnvChanges run_env = platform_child_env(cli_folder, base_path);

  // A command line given by CIRRIX_DESKTOP_CLI is run as it is.
  if (!shell.config.from_source) {
    // Lives in this coroutine's frame, so the references handed to the two steps hold across their
    // suspensions. `source` is moved in and not used again.
    PlatformContext context{*shell.supervisor,    shell.splash,          shell.state,
                            std::move(source),    shell.config.cli,      shell.config.home,
                            shell.config.scratch, own_folder(),          settings.probe_limit,
                            settings.fetch_limit, settings.silence_limit};
    auto platform = co_await platform_readiness(context, std::move(gate.newest), own,
                                                gate.update_problem, install_env);
    if (!platform) co_return std::unexpected(std::move(platform.error()));
    co_await platform_setup(context, *platform, run_env);
  }

  shell.splash.set_status("正在启动");
  auto service = co_await launch(shell, run_env);
  if (!service)
    co_return std::unexpected(
        Problem::with_retry(fmt::format("服务没起来：{}", service.error().text())));
  hand_over(shell, std::move(*service), gate.required_update);
  co_return Steps{};
}

Task<> run(Shell& shell) {
  Steps outcome = co_await run_steps(shell);
  if (!outcome && !shell.exiting.load()) shell.splash.set_problem(std::move(outcome.error()));
  // Cleared after the problem is set: a retry accepted earlier could begin a new phase and then be
  // given this run's problem.
  shell.starting.store(false);
}

}  // namespace

Task<> offer_update(Shell& shell) {
  const UpdateEnd end = co_await update_task(shell);
  if (end == UpdateEnd::ServiceStopped) start(shell);
}

void start(Shell& shell) {
  if (shell.exiting.load()) return;
  // Test and set in one atomic step: of two calls at the same moment, one sees false and goes on,
  // and the other returns.
  if (shell.starting.exchange(true)) return;
  // The callback clears the flag too, since a flag left set would make later calls of start()
  // return without a run.
  shell.runtime.spawn(std::string(kStartupTarget), run(shell),
                      [&shell] { shell.starting.store(false); });
}

}  // namespace ostrin
