// The four commands the startup page may call: `attach`, `retry`, `open_log` and
// `open_webview2_download`. Each returns at once; a run that `retry` starts reports through
// the splash model. Called on the user-interface thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "facility/app.h"
#include "shell.h"

namespace ostrin {

/// The WebView2 runtime's download page.
inline constexpr std::string_view kWebView2Download =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

/// Runs the command `name` with the page's `args`. Error: the text the page's call is rejected
/// with (an unknown command, or `attach` without its `onEvent` channel).
std::expected<void, std::string> run_command(Shell& shell, const std::string& name,
                                             const nlohmann::json& args,
                                             const ChannelArgument& channel);

}  // namespace ostrin
