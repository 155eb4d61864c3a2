/*
 * Decides what the main window may load, keeps it on the current page and finds places for
 * downloads. Navigation knows two origins: the service's, allowed from show_service until the next
 * show_splash, and the startup page's, let through once per admission. Both calls change this
 * state under mutex_ before they navigate, so decide judges the resulting load by the new state.
 * Other addresses are opened outside, left to a frame or denied with a log line. Downloads
 * remembers the path of a request by its url until finished is called for it.
 */
#include "window.h"

#include <boost/url/parse.hpp>

#include "facility/conventions.h"
#include "facility/file.h"
#include "facility/text.h"
#include "log.h"

namespace ostrin {
namespace {

constexpr std::string_view kWindowTarget = "ostrin::window";

bool external_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

// The origin is read from the member because the parameter has been moved from, so splash_url_
// must be declared before splash_origin_.
Navigation::Navigation(Host& host, Splash& splash, boost::urls::url splash_url)
    : host_(host),
      splash_(splash),
      splash_url_(std::move(splash_url)),
      splash_origin_(origin_of(splash_url_.buffer()).value_or(Origin{})) {}

// First classes the origin under the lock, then acts on the verdict without it, since elsewhere
// can call the host and frame_may_show takes the mutex itself. A url without an origin stays
// Elsewhere.
NavigationVerdict Navigation::decide(std::string_view url, NavigationTarget target) {
  const auto origin = origin_of(url);
  enum class Verdict { Elsewhere, Allow, Refuse, Superseded } verdict = Verdict::Elsewhere;
  if (origin) {
    std::lock_guard lock(mutex_);
    // Each exchange uses up its flag. After show_splash the first load of the startup page is
    // Allow and a second one Refuse; if show_service came before that first load, it is Superseded
    // and skipped without a warning.
    if (service_origin_ && *service_origin_ == *origin)
      verdict = Verdict::Allow;
    else if (*origin == splash_origin_ && std::exchange(splash_admitted_, false))
      verdict = Verdict::Allow;  // admitted once per show_splash
    else if (*origin == splash_origin_)
      verdict = std::exchange(splash_superseded_, false) ? Verdict::Superseded : Verdict::Refuse;
  }
  if (verdict == Verdict::Allow) {
    log::info(kWindowTarget, "nav.allow scheme={} host={}", origin->scheme, origin->host);
    return NavigationVerdict::Load;
  }
  if (verdict == Verdict::Superseded) {
    log::info(kWindowTarget, "nav.skipped scheme={}", origin->scheme);
    return NavigationVerdict::Ignore;
  }
  // For an origin that is neither of the two: https clicked by the user opens outside, https in a
  // frame gives FrameOnly, and mailto in a frame ends at the warning below.
  const std::string scheme = scheme_of(url);
  // A link the user followed leaves nothing to WebKit: a load started and then blocked
  // would stop what the page is still fetching (an answer being streamed, say).
  if (verdict == Verdict::Elsewhere &&
      (target == NavigationTarget::Window ||
       (target == NavigationTarget::Clicked && external_scheme(scheme)))) {
    elsewhere(scheme, url);
    return NavigationVerdict::Ignore;
  }
  // A frame, or either: the window's own load of it is stopped before its request leaves or
  // refused at its response (`window_may_show`), and a mail address opens from there only.
  if (verdict == Verdict::Elsewhere &&
      (frame_may_show(scheme, url) || (target != NavigationTarget::Frame && scheme == "mailto")))
    return NavigationVerdict::FrameOnly;
  log::warn(kWindowTarget, "nav.denied scheme={}", scheme);
  return NavigationVerdict::Ignore;
}

// The startup page passes here without using up an admission. The lock ends with the if block,
// before elsewhere can call the host.
bool Navigation::window_may_show(std::string_view url) {
  if (const auto origin = origin_of(url)) {
    std::lock_guard lock(mutex_);
    if ((service_origin_ && *service_origin_ == *origin) || *origin == splash_origin_) return true;
  }
  elsewhere(scheme_of(url), url);
  return false;
}

void Navigation::elsewhere(std::string_view scheme, std::string_view url) {
  if (external_scheme(scheme))
    open_externally(scheme, url);
  else
    log::warn(kWindowTarget, "nav.denied scheme={}", scheme);
}

bool Navigation::frame_may_show(std::string_view scheme, std::string_view url) {
  if (scheme == "http" || scheme == "https" || scheme == "data") return true;
  if (scheme == "about") return url == "about:blank" || url == "about:srcdoc";
  if (scheme != "blob") return false;
  const auto inner = origin_of(url.substr(url.find(':') + 1));
  std::lock_guard lock(mutex_);
  return inner && service_origin_ && *inner == *service_origin_;
}

// Opens no window of its own. The origin test matters if the startup page has an http address,
// which would otherwise be handed to the system.
void Navigation::decide_new_window(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (external_scheme(scheme) && origin_of(url) != splash_origin_)
    open_externally(scheme, url);
  else
    log::warn(kWindowTarget, "nav.denied scheme={}", scheme);
}

void Navigation::page_loaded(PageLoad event, std::string_view url) {
  log::info(kWindowTarget, "window.page_load event={} origin={}",
            event == PageLoad::Started ? "Started" : "Finished", origin_text(url));
}

// Before this call show_service and show_splash only store what to show, and it is returned here;
// from now on they navigate the window themselves.
std::string Navigation::first_page() {
  std::lock_guard lock(mutex_);
  window_loading_ = true;
  return std::string(service_page_ ? service_page_->buffer() : splash_url_.buffer());
}

void Navigation::show_service(const boost::urls::url& page) {
  bool follow = false;
  {
    std::lock_guard lock(mutex_);
    service_page_ = page;
    service_origin_ = origin_of(page.buffer());
    // The view asked for the splash page and has not loaded it yet: the service replaces it.
    splash_superseded_ = window_loading_ && splash_admitted_;
    // Cleared only after the line above has read it. In the other order no load would count as
    // superseded, and the late request for the startup page would be logged as denied.
    splash_admitted_ = false;
    reloads_ = 0;
    // Copied under the lock, so that navigate, which calls the host, can run after the lock has
    // ended.
    follow = window_loading_;
  }
  splash_.detach();
  if (follow) navigate(std::string(page.buffer()));
}

void Navigation::show_splash() {
  bool follow = false;
  {
    std::lock_guard lock(mutex_);
    service_page_.reset();
    // If the origin stayed, a late load of the service's page would still be allowed and could
    // replace the startup page.
    service_origin_.reset();
    splash_admitted_ = true;
    splash_superseded_ = false;
    reloads_ = 0;
    follow = window_loading_;
  }
  if (follow) navigate(std::string(splash_url_.buffer()));
}

// reloads_ counts since the last show_service or show_splash. The first reload has attempt 1, so
// an attempt still 0 after the block means that kReloads is used up.
void Navigation::web_process_ended(std::string_view reason) {
  std::string page;
  unsigned attempt = 0;
  {
    std::lock_guard lock(mutex_);
    if (reloads_ < kReloads) {
      attempt = ++reloads_;
      if (service_page_) {
        page = service_page_->buffer();
      } else {
        // The earlier load of the startup page has used up its admission; without a new one decide
        // would refuse the reload.
        splash_admitted_ = true;
        page = splash_url_.buffer();
      }
    }
  }
  if (attempt == 0) {
    log::warn(kWindowTarget, "window.web_process_ended reason={} reload=given_up", reason);
    return;
  }
  log::warn(kWindowTarget, "window.web_process_ended reason={} reload={}", reason, attempt);
  navigate(page);
}

void Navigation::open_externally(std::string_view scheme, std::string_view url) {
  log::info(kWindowTarget, "nav.external scheme={}", scheme);
  // The callback owns a copy of the scheme, because the view may no longer be valid when the host
  // reports back.
  host_.open_url(
      std::string(url), [scheme = std::string(scheme)](std::expected<void, std::string> opened) {
        if (!opened)
          log::warn(kWindowTarget, "nav.open_failed scheme={} error={}", scheme, opened.error());
      });
}

// Without a window nothing is lost: the callers have already stored the page, and first_page
// returns it for the next window. A failed load is only logged.
void Navigation::navigate(const std::string& url) {
  if (!host_.main_window_exists()) return;
  if (auto done = host_.navigate_main(url); !done)
    log::warn(kWindowTarget, "window.navigate_failed error={}", done.error());
}

std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::optional<std::filesystem::path>& proposed) {
  // Keeps the last component only, so a proposed "../x/a.pdf" lands in the folder as "a.pdf".
  std::string name = proposed ? proposed->filename().string() : std::string();
  // utf8_lossy alters a name just when it holds invalid UTF-8, so the comparison replaces such
  // names as well.
  if (name.empty() || name == ".." || name == "." || utf8_lossy(name) != name) name = "download";
  // Only the last dot splits: when "a.tar.gz" is taken, "a.tar (1).gz" is tried next. A leading
  // dot starts no extension, so ".profile" becomes ".profile (1)".
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  auto candidate = folder / utf8_path(name);
  // A link takes its name, also one that points nowhere.
  for (unsigned n = 1; path_exists(candidate, Links::Refuse); ++n)
    candidate = folder / utf8_path(stem + " (" + std::to_string(n) + ")" + extension);
  return candidate;
}

Downloads::Downloads(Host& host, FolderLookup downloads_folder)
    : host_(host), downloads_folder_(std::move(downloads_folder)) {}

std::optional<std::filesystem::path> Downloads::requested(
    const std::string& url, const std::optional<std::filesystem::path>& proposed) {
  const auto folder = downloads_folder_();
  if (!folder) {
    log::warn(kWindowTarget, "download.no_folder");
    return std::nullopt;
  }
  auto path = free_download_path(*folder, proposed);
  log::info(kWindowTarget, "download.start file={}", path.filename().string());
  std::lock_guard lock(mutex_);
  // Kept for finished, which may be called without a path and then finds the file by its url.
  in_progress_[url] = path;
  return path;
}

void Downloads::finished(const std::string& url, const std::optional<std::filesystem::path>& path,
                         bool success) {
  // The given path is only the fallback: the one recorded by requested wins, and its entry is
  // removed whether the download succeeded or not.
  std::optional<std::filesystem::path> file = path;
  {
    std::lock_guard lock(mutex_);
    if (auto it = in_progress_.find(url); it != in_progress_.end()) {
      file = std::move(it->second);
      in_progress_.erase(it);
    }
  }
  // A success with no path, neither recorded nor given, falls through to the warning, which then
  // says success=true.
  if (success && file) {
    host_.reveal_file(*file, [](std::expected<void, std::string> shown) {
      if (!shown) log::warn(kWindowTarget, "download.reveal_failed error={}", shown.error());
    });
    return;
  }
  log::warn(kWindowTarget, "download.finished success={}", success);
}

}  // namespace ostrin
