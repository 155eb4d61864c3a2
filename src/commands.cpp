/*
 * Carries out the page's calls by name against the shell's splash model, host and configuration.
 * An attached page is wrapped as a channel that the splash model then sends its JSON through. Only
 * an unknown name or a failed attach is returned as an error; trouble in revealing a file or
 * opening the download page comes later, in a callback, and is just logged.
 */
#include "commands.h"

#include <filesystem>
#include <memory>

#include "facility/file.h"
#include "log.h"
#include "startup.h"

namespace ostrin {
namespace {

constexpr std::string_view kCommandsTarget = "ostrin::commands";

// The page's channel as the splash model sees it.
class PageChannel : public SplashChannel {
 public:
  explicit PageChannel(PageSend send) : send_(std::move(send)) {}
  std::expected<void, std::string> send(const std::string& json) override { return send_(json); }

 private:
  PageSend send_;
};

std::expected<void, std::string> attach(Shell& shell, const nlohmann::json& args,
                                        const ChannelArgument& channel) {
  // Arguments that are no object count as a missing onEvent: both leave `value` at end(), so
  // `channel` is not asked and the call is rejected.
  const auto value = args.is_object() ? args.find("onEvent") : args.end();
  auto sender = value != args.end() ? channel(*value) : std::nullopt;
  if (!sender) return std::unexpected(std::string("attach needs the page's channel onEvent"));
  log::info(kCommandsTarget, "splash.attach");
  shell.splash.attach(std::make_shared<PageChannel>(std::move(*sender)));
  return {};
}

void retry(Shell& shell) {
  // The page can call this at any time, so a call while no retry is offered does nothing and still
  // resolves.
  if (!shell.splash.retry_offered()) return;
  log::info(kCommandsTarget, "splash.retry");
  start(shell);
}

void open_log(Shell& shell) {
  // Each of the two that exists is revealed, so the user may get both, or neither without an
  // error.
  for (const auto& file : {shell.config.home / "install.log", shell.config.log_file}) {
    if (!path_exists(file)) continue;  // a file or a folder
    shell.host.reveal_file(file, [](std::expected<void, std::string> shown) {
      if (!shown) log::warn(kCommandsTarget, "splash.open_log_failed error={}", shown.error());
    });
  }
}

void open_webview2_download(Host& host) {
  host.open_url(std::string(kWebView2Download), [](std::expected<void, std::string> opened) {
    if (!opened) log::warn(kCommandsTarget, "splash.open_webview2_failed error={}", opened.error());
  });
}

}  // namespace

std::expected<void, std::string> run_command(Shell& shell, const std::string& name,
                                             const nlohmann::json& args,
                                             const ChannelArgument& channel) {
  if (name == "attach") return attach(shell, args, channel);
  if (name == "retry")
    retry(shell);
  else if (name == "open_log")
    open_log(shell);
  else if (name == "open_webview2_download")
    open_webview2_download(shell.host);
  else
    return std::unexpected("no command " + name);
  return {};
}

}  // namespace ostrin
