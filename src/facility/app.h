// The application the webview host runs: its built-in configuration, the hooks the shell
// attaches, the main window's handlers, and `run_app`, which the GTK/WebKitGTK host
// (facility/gtk/) implements. Every hook and handler is called on the user-interface thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "facility/host.h"

namespace ostrin {

/// The origin the host serves the embedded assets from.
inline constexpr std::string_view kAssetOrigin = "ostrin://localhost";

/// A window of the built-in configuration.
struct WindowEntry {
  std::string page;  // an embedded asset, loaded from the host's own origin
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // minimum inner size
};

/// An embedded asset: its path under the host's origin and its bytes.
struct Asset {
  std::string path;  // "index.html"
  std::string content_type;
  std::string_view bytes;
};

/// The application's built-in configuration.
struct BuiltInConfig {
  std::string name;        // how errors name the configuration
  std::string identifier;  // reverse-DNS application id; the window's class and icon name
  // The icon shown when the icon theme has none of that name: one PNG per size.
  std::vector<std::string_view> icon_pngs;
  std::optional<WindowEntry> main_window;  // none: the setup fails
  std::vector<Asset> assets;
  std::string content_security_policy;      // of the embedded pages
  std::string background, dark_background;  // of the embedded pages, "#RRGGBB"
};

enum class PageLoad { Started, Finished };

/// What the view does with a navigation.
enum class NavigationVerdict {
  Load,       // the window's page or a frame in it loads it
  FrameOnly,  // a frame may load it; the window's own page may not (`window_page` refuses it)
  Ignore,     // nothing loads it
};

/// Where a navigation happens, as far as the host can tell.
enum class NavigationTarget {
  Window,   // the window's own page
  Frame,    // a frame in that page
  Unknown,  // either: the host is asked alike for both
  Clicked,  // either, on the user's own click or key
};

/// What the main window asks the shell; set before the window loads its first page.
struct WindowHandlers {
  /// The address the view loads first, asked once as it is about to load it; none: the
  /// window entry's page.
  std::function<std::string()> first_page;
  /// A navigation of the view (the first load included) or of a frame in its page.
  std::function<NavigationVerdict(const std::string& url, NavigationTarget target)> navigation;
  /// The window's own page is about to become `url`: its response came, its load was stopped
  /// before its request left, it failed, or it is a page without a response (about:blank).
  /// Whether it may; false keeps (or brings back) the page shown.
  std::function<bool(const std::string& url)> window_page;
  /// A request for a new window, which is never created.
  std::function<void(const std::string& url)> new_window;
  std::function<void(PageLoad event, const std::string& url)> page_load;
  /// Where a download goes; none cancels it.
  std::function<std::optional<std::filesystem::path>(
      const std::string& url, const std::optional<std::filesystem::path>& proposed)>
      download_requested;
  std::function<void(const std::string& url, const std::optional<std::filesystem::path>& path,
                     bool success)>
      download_finished;
  /// WebKit's web process ended with the page; `reason` says how.
  std::function<void(const std::string& reason)> web_process_ended;
  /// The window cannot show pages: its view could not be made (the engine module does not
  /// load, say); `error` says why. Called once the failure is logged ("window.view_failed").
  std::function<void(const std::string& error)> view_failed;
};

/// Hands one JSON text to a channel the page created. Error: why it could not.
using PageSend = std::function<std::expected<void, std::string>(std::string json)>;
/// The sender of a channel argument, or none when the value is no channel of the page.
using ChannelArgument = std::function<std::optional<PageSend>(const nlohmann::json& value)>;

/// The running application as the setup hook sees it.
class App : public Host {
 public:
  /// Creates the window of `entry` with `handlers` attached, restores its size, position and
  /// maximized state from `geometry_file` (saved there again when it closes), loads its first
  /// page and shows it. Error: why the window cannot exist.
  virtual std::expected<void, std::string> create_main_window(
      const WindowEntry& entry, WindowHandlers handlers,
      const std::filesystem::path& geometry_file) = 0;
};

struct AppHooks {
  /// Once, when the loop runs and before any window exists. Error: the setup failed and the
  /// application ends.
  std::function<std::expected<void, std::string>(App& app)> setup;
  /// A command of the embedded page; `channel` turns an argument into the page's channel.
  /// Error: the text the page's promise is rejected with.
  std::function<std::expected<void, std::string>(
      const std::string& command, const nlohmann::json& args, const ChannelArgument& channel)>
      command;
  /// The program was started again.
  std::function<void()> second_launch;
  /// The main window's close button; the window stays open.
  std::function<void()> close_requested;
  /// The run loop's final Exit.
  std::function<void()> exit;
};

/// Builds the application from `config`, attaches `hooks` and runs the event loop on this
/// thread until the application ends; returns the process's exit code. One instance per user
/// session: a second launch hands over to the running instance and returns 0.
int run_app(const BuiltInConfig& config, const AppHooks& hooks);

}  // namespace ostrin
