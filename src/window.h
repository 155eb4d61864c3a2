// The main window's policy: it shows the splash page and the current service and nothing
// else, hands web and mail links to the system, never opens a second window, and saves
// downloads in the Downloads folder under a free name. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "facility/app.h"
#include "facility/url.h"
#include "splash.h"

namespace ostrin {

/// Which of its two origins the window may show, and the decisions that keep it there.
class Navigation {
 public:
  Navigation(Host& host, Splash& splash, boost::urls::url splash_url);

  /// What the view does with a navigation to `url` at `target`: the shown origins load; the
  /// window's own page never goes elsewhere (a web or mail address goes to the system
  /// instead); a frame of the service's page may also show another site, about:blank,
  /// about:srcdoc, data: and the service's blob:, and opens nothing outside. Where the
  /// target is unknown, what a frame may show is let through for a frame only.
  NavigationVerdict decide(std::string_view url, NavigationTarget target);
  /// Whether the window's own page may become `url`: only the shown origins; a web or mail
  /// address goes to the system instead.
  bool window_may_show(std::string_view url);
  /// A request for a new window: never granted; a web or mail address goes to the system.
  void decide_new_window(std::string_view url);
  /// Logs "window.page_load event={event} origin={scheme}://{host}".
  void page_loaded(PageLoad event, std::string_view url);

  /// The page the main window loads first, asked as its view is about to load one: the
  /// service when it is shown already, else the splash page. Until then no navigation reaches
  /// the window; from then on it follows the page the shell shows.
  std::string first_page();

  /// The service at `page` becomes the window's second origin; the splash page's channel is
  /// detached and the window navigated there.
  void show_service(const boost::urls::url& page);
  /// Back to the splash page, admitted once.
  void show_splash();
  /// WebKit's web process died: the page the window should show is loaded again, at
  /// most `kReloads` times until the shell shows another page.
  void web_process_ended(std::string_view reason);
  static constexpr unsigned kReloads = 3;

 private:
  bool frame_may_show(std::string_view scheme, std::string_view url);
  // Not on a shown origin: a web or mail address goes to the system; the rest is refused.
  void elsewhere(std::string_view scheme, std::string_view url);
  void open_externally(std::string_view scheme, std::string_view url);
  void navigate(const std::string& url);

  Host& host_;
  Splash& splash_;
  const boost::urls::url splash_url_;
  const Origin splash_origin_;
  std::mutex mutex_;  // the navigation state:
  std::optional<boost::urls::url> service_page_;
  std::optional<Origin> service_origin_;
  bool splash_admitted_ = true;
  bool splash_superseded_ = false;  // a splash load in flight when the service came
  bool window_loading_ = false;     // first_page() was asked
  unsigned reloads_ = 0;            // since the shell last showed a page
};

/// The path a download of `proposed` gets in `folder`: its file name (or "download" when it
/// has none or it is ".."), with " (n)" before the extension for the first n that is free.
std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::optional<std::filesystem::path>& proposed);

/// The main window's download handler.
class Downloads {
 public:
  using FolderLookup = std::function<std::optional<std::filesystem::path>()>;
  Downloads(Host& host, FolderLookup downloads_folder);

  /// Where the download of `url` goes; none cancels it ("download.no_folder").
  std::optional<std::filesystem::path> requested(
      const std::string& url, const std::optional<std::filesystem::path>& proposed);
  /// Reveals a finished download in its folder, or logs why not.
  void finished(const std::string& url, const std::optional<std::filesystem::path>& path,
                bool success);

 private:
  Host& host_;
  FolderLookup downloads_folder_;
  std::mutex mutex_;
  std::map<std::string, std::filesystem::path> in_progress_;
};

}  // namespace ostrin
