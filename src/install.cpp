/*
 * Decides which platform version to run, installs it through a downloaded script and asks an
 * installed one for its version. run_install takes the script from URL to memory to disk,
 * comparing its digest at both stops, then runs it under the supervisor while a line handler feeds
 * the splash and keeps the lines a failure may quote. probe_platform starts the program with
 * --version and leaves reading the answer to version_answer. decide_plan is a plain choice between
 * the installed, minimum, newest and own versions. Failures come back as values with text.
 */
#include "install.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "facility/file.h"
#include "facility/install_script.h"
#include "facility/minisign.h"
#include "facility/text.h"
#include "facility/timeout.h"
#include "log.h"
#include "platform_env.h"
#include "progress.h"

namespace ostrin {
namespace {

constexpr std::string_view kInstallTarget = "ostrin::install";
constexpr std::size_t kErrorLineChars = 200;

// Text guarded by a lock of its own, replaced whole.
class Slot {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  // Returns a copy, so the caller reads it without holding the lock; none until the first set.
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// What the install script said that its outcome may quote.
struct Captured {
  Slot failure_line;     // the latest "✗" progress line: label, space, note
  Slot last_error_line;  // the latest non-blank standard-error line, at most 200 characters
};

// The first `count` characters (code points) of UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    ++at;
    // Bytes of the form 10xxxxxx continue a character, so the cut never falls inside one. With
    // count 1, "✗ab" moves past all three bytes of "✗" and returns just that.
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
      ++at;
  }
  return std::string(text.substr(0, at));
}

// The handler shares ownership of `captured` but holds the splash by reference, so the splash must
// outlive every call of the handler.
LineHandler install_lines(std::shared_ptr<Captured> captured, Splash& splash) {
  return [captured, &splash](ChildKind, Stream stream, const std::string& line) {
    const auto row = parse_progress_line(line);
    // A "✗" row goes to failure_line whichever stream it came on, and is then not also kept as an
    // error line. Other rows on standard error are kept as error lines and still reach the splash.
    if (row && row->mark == "✗") {
      captured->failure_line.set(row->label + " " + row->note);
    } else if (stream == Stream::Stderr) {
      const std::string_view trimmed = trim(line);
      if (!trimmed.empty()) captured->last_error_line.set(first_chars(trimmed, kErrorLineChars));
    }
    if (row) splash.set_row(*row);
  };
}

std::expected<boost::urls::url, std::string> script_url(const InstallContext& context,
                                                        const Version& version) {
  if (!context.base) return std::unexpected(context.base.error());
  const std::string location =
      fmt::format("{}/install.{}", version.distribution(), install_script_extension());
  auto relative = boost::urls::parse_relative_ref(location);
  if (!relative) return std::unexpected(relative.error().message());
  boost::urls::url url;
  if (auto done = boost::urls::resolve(*context.base, *relative, url); !done)
    return std::unexpected(done.error().message());
  return url;
}

// The script's bytes, or the text of why there are none.
Task<std::expected<std::string, std::string>> fetch_script(const InstallContext& context,
                                                           const std::string& url) {
  auto response =
      co_await with_timeout(context.client.get(url, kInstallScriptMaxBytes), context.fetch_limit);
  // Two layers can fail: an empty outer value means the time limit passed, an error inside it
  // means the request itself failed. The seconds in the text are cut to whole ones, so a limit of
  // 1500 ms reads as 1.
  if (!response)
    co_return std::unexpected(fmt::format(
        "{} 秒内没取到 {}",
        std::chrono::duration_cast<std::chrono::seconds>(context.fetch_limit).count(), url));
  if (!*response) co_return std::unexpected(fmt::format("取不到 {}：{}", url, response->error()));
  const long status = (*response)->status;
  // Only 4xx and 5xx end here. A body with another status is passed on, and the digest comparison
  // in run_install decides whether it is used.
  if (status >= 400 && status <= 599)
    co_return std::unexpected(fmt::format("取不到 {}：{}", url, http_status_text(status)));
  co_return std::move((*response)->body);
}

// Writes the checked script as a new file that is read only by its user (sh reads it, nothing
// executes it) and checks what the file now holds, the bytes sh will read.
std::expected<void, std::string> keep_script(const std::filesystem::path& path,
                                             std::string_view script, const std::string& digest) {
  if (auto written = write_new_file(path, script, 0600); !written)
    return std::unexpected(fmt::format("安装脚本写不下：{} {}", path.string(), written.error()));
  // The caller has already compared the bytes in memory; reading the file back extends the
  // comparison to what reached the disk.
  auto kept = read_whole_file(path, Links::Refuse);
  if (!kept)
    return std::unexpected(fmt::format("安装脚本写不下：{} {}", path.string(), kept.error().text));
  if (minisign::sha256_hex(*kept) == digest) return {};
  (void)remove_file(path);  // never run
  return std::unexpected(fmt::format("{} 的 sha256 与签名清单对不上，没跑", path.string()));
}

// The exit code is judged before the captured lines, so a script that ended with 0 is Done even if
// it printed a "✗" row. An empty code equals neither number and falls through to the failures.
// There a "✗" row is quoted alone; without one, code 2 and a last error line "disk full" give
// "安装脚本退出码 2：disk full".
InstallOutcome outcome_of(std::optional<int> code, const Captured& captured) {
  if (code == 0) return {InstallOutcome::Kind::Done, {}};
  if (code == 75) return {InstallOutcome::Kind::Busy, {}};
  if (auto failure = captured.failure_line.get()) return InstallOutcome::failed(*failure);
  std::string text = code ? fmt::format("安装脚本退出码 {}", *code) : std::string("安装脚本被停了");
  if (auto error = captured.last_error_line.get()) text += "：" + *error;
  return InstallOutcome::failed(std::move(text));
}

}  // namespace

std::string InstallOutcome::diagnostic() const {
  switch (kind) {
    case Kind::Done:
      return "Done";
    case Kind::Busy:
      return "Busy";
    case Kind::Failed:
      return fmt::format("Failed(\"{}\")", text);
  }
  return "?";
}

// The job and context are taken by value, so they live in the coroutine's frame across each
// suspension. What the context only refers to, such as the splash, must outlive the task.
Task<InstallOutcome> run_install(InstallJob job, InstallContext context) {
  const auto fetch_failed = [](std::string text) {
    log::warn(kInstallTarget, "install.fetch_failed reason={}", text);
    return InstallOutcome::failed(std::move(text));
  };
  auto url = script_url(context, job.version);
  if (!url) co_return fetch_failed(url.error());
  // Named because fetch_script holds a reference to it while suspended; the mismatch text below
  // uses it again.
  const std::string url_text(url->buffer());
  auto script = co_await fetch_script(context, url_text);
  if (!script) co_return fetch_failed(script.error());
  // Compared before anything is written, so a script with another digest never reaches the disk.
  if (minisign::sha256_hex(*script) != job.script_digest)
    co_return fetch_failed(fmt::format("{} 的 sha256 与签名清单对不上，没跑", url_text));

  const auto path = context.scratch /
                    fmt::format("install-{}.{}", job.version.display(), install_script_extension());
  if (auto kept = keep_script(path, *script, job.script_digest); !kept)
    co_return InstallOutcome::failed(kept.error());

  // context.env is empty of meaning after this move and must not be read again.
  EnvChanges env = std::move(context.env);
  // install_script_command takes no argument, so the script's path travels in this variable.
  env.set("CIRRIX_INSTALL_SCRIPT", path.string());
  env.set("CIRRIX_NO_SETUP", "1");
  env.set("CIRRIX_WHEEL_SHA256", job.wheel_digest);
  if (context.own_folder) env = put_first_on_path(std::move(env), *context.own_folder);
  auto command = install_script_command();
  ChildSpec child_request{ProcessSpec{std::move(command.program), std::move(command.arguments),
                                      std::move(env), context.scratch},
                          ChildKind::Install};

  log::info(kInstallTarget, "install.start version={}", job.version.display());
  // Shared between this frame and the line handler, so it stays valid for whichever lets go of it
  // last.
  auto captured = std::make_shared<Captured>();
  auto child = co_await context.supervisor.spawn(std::move(child_request),
                                                 install_lines(captured, context.splash));
  if (!child) co_return InstallOutcome::failed(fmt::format("安装脚本起不来：{}", child.error()));
  // The file has to stay in place until this wait is over, since the child reads it; hence the
  // removal comes after.
  const auto ended =
      co_await context.supervisor.wait_with_silence_limit(*child, context.silence_limit);
  (void)remove_file(path);  // a script left behind is removed by the next run
  // Must be handled before std::get below, which throws when the variant holds Silent. The limit
  // is rounded up, so 90 seconds reads as 2 minutes and a short limit never as 0.
  if (std::holds_alternative<Silent>(ended))
    co_return InstallOutcome::failed(
        fmt::format("{} 分钟没有动静，可能是网络卡住了",
                    std::chrono::ceil<std::chrono::minutes>(context.silence_limit).count()));
  const std::optional<int> code = std::get<ChildEnd>(ended).code;
  log::info(kInstallTarget, "install.exit version={} code={}", job.version.display(),
            optional_text(code));
  co_return outcome_of(code, *captured);
}

// Gives none for a missing file, a failed start, a timeout, an exit code other than 0 or an answer
// without a version. The supervisor is held by reference and must outlive the task.
Task<std::optional<Version>> probe_platform(Supervisor& supervisor, std::filesystem::path cli,
                                            std::filesystem::path scratch, EnvChanges env,
                                            std::chrono::steady_clock::duration limit) {
  if (!is_file(cli)) {
    log::info(kInstallTarget, "version.missing cli={}", cli.string());
    co_return std::nullopt;
  }
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> out;
  };
  // Held by shared pointer because the timeout path returns without waiting for the child's end,
  // and the handler may still own the lines then.
  auto lines = std::make_shared<Lines>();
  const LineHandler collect = [lines](ChildKind, Stream stream, const std::string& line) {
    if (stream != Stream::Stdout) return;
    std::lock_guard lock(lines->mutex);
    lines->out.push_back(line);
  };
  // Named: g++ 12 mishandles a braced temporary inside a co_await expression.
  ChildSpec child_request{ProcessSpec{cli, {"--version"}, std::move(env), std::move(scratch)},
                          ChildKind::Version};
  auto child = co_await supervisor.spawn(std::move(child_request), collect);
  if (!child) co_return std::nullopt;  // the supervisor logged why
  const auto code = co_await with_timeout(supervisor.wait_and_drain(*child), limit);
  if (!code) {
    log::warn(kInstallTarget, "version.timeout cli={}", cli.string());
    // The time limit ends only the wait, so the child has to be stopped explicitly.
    supervisor.kill(*child);
    co_return std::nullopt;
  }
  std::optional<Version> version;
  {
    // The scope releases the lock before the log call.
    std::lock_guard lock(lines->mutex);
    version = version_answer(lines->out);
  }
  log::info(kInstallTarget, "version.read code={} version={}", optional_text(*code),
            version ? version->display() : std::string("-"));
  // Tested after the log line, so a version printed by a failing program is still recorded there.
  // An empty code also differs from 0 and gives none.
  if (*code != 0) co_return std::nullopt;
  co_return version;
}

// The first line that starts with "cirrix " settles the answer: "cirrix 1.2.0" is parsed from its
// eighth character, "1.2.0". Lines before it are skipped, but if its version cannot be parsed,
// later lines are not tried.
std::optional<Version> version_answer(std::span<const std::string> lines) {
  for (const auto& line : lines) {
    if (!line.starts_with("cirrix ")) continue;
    auto parsed = Version::parse(std::string_view(line).substr(7));
    if (!parsed) return std::nullopt;
    return *parsed;
  }
  return std::nullopt;
}

std::string Plan::diagnostic() const {
  switch (kind) {
    case Kind::Ready:
      return "Ready";
    case Kind::NoTarget:
      return "NoTarget";
    case Kind::Install:
      return fmt::format("Install {{ version: {}, required: {} }}", version.diagnostic(), required);
  }
  return "?";
}

Plan decide_plan(const std::optional<Version>& installed, const Version& minimum,
                 const std::optional<Manifest>& newest, const std::optional<Version>& own) {
  Plan plan;
  if (installed && !installed->below_by_release(minimum)) {
    // Strictly less, so an equal or older newest release leaves the default plan in place, as does
    // a missing manifest.
    if (newest && *installed < newest->version)
      plan = Plan{Plan::Kind::Install, newest->version, false};
  } else if (own && own->is_prerelease()) {
    plan = Plan{Plan::Kind::Install, *own, true};  // a pre-release shell runs its own release
  } else if (newest) {
    plan = Plan{Plan::Kind::Install, newest->version, true};
  } else {
    plan = Plan{Plan::Kind::NoTarget, {}, false};
  }
  log::info("ostrin::startup", "platform.plan installed={} plan={}", diagnostic(installed),
            plan.diagnostic());
  return plan;
}

// Turns a missing version into a problem that offers a retry, so callers past this point hold a
// real version.
std::expected<Version, Problem> use_version(const std::optional<Version>& version) {
  if (!version) return std::unexpected(Problem::with_retry("没有能跑的平台：点重试"));
  return *version;
}

}  // namespace ostrin
