#include "startup.h"

#include <fmt/format.h>

#include "log.h"
#include "progress.h"

namespace ostrin {
namespace {

constexpr std::string_view kTarget = "ostrin::startup";

std::unexpected<Problem> problem(std::string text) {
  return std::unexpected(Problem::with_retry(std::move(text)));
}

// An optional upgrade that did not happen: the installed version runs.
std::expected<ReadyPlatform, Problem> keep_installed(const std::optional<Version>& installed) {
  auto version = use_version(installed);
  if (!version) return std::unexpected(version.error());
  return ReadyPlatform{*version, false};
}

}  // namespace

Task<std::expected<ReadyPlatform, Problem>> platform_readiness(PlatformContext& context,
                                                               std::optional<Manifest> newest,
                                                               std::optional<Version> own,
                                                               bool required_update,
                                                               EnvChanges install_env) {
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
      co_return problem(required_update ? "桌面 App 要先更新到新版，更新没装上：连上网再点重试"
                                        : "取不到平台的最新版本：连上网再点重试");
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
    log::warn(kTarget, "platform.upgrade_skipped reason={}", manifest.error());
    co_return keep_installed(installed);
  }

  context.splash.set_status(installed ? fmt::format("升级平台到 {}", plan.version.display())
                                      : std::string("第一次打开：装平台"));
  InstallJob job{plan.version, manifest->sha256_install_sh, manifest->sha256_wheel};
  InstallContext install{context.manifests.client, context.manifests.base, context.scratch,
                         context.supervisor,       context.splash,         install_env,
                         context.own_folder,       context.fetch_limit,    context.silence_limit};
  const InstallOutcome outcome = co_await run_install(std::move(job), std::move(install));
  switch (outcome.kind) {
    case InstallOutcome::Kind::Done: {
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
  log::warn(kTarget, "platform.upgrade_skipped outcome={}", outcome.diagnostic());
  co_return keep_installed(installed);
}

Task<> platform_setup(PlatformContext& context, const ReadyPlatform& platform, EnvChanges run_env) {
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
  if (!ok) {
    log::warn(kTarget, "setup.incomplete version={}", platform.version.display());
    co_return;
  }
  context.state.update([&](ShellState& state) { state.setup_ok = key; });
}

}  // namespace ostrin
