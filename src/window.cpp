#include "window.h"

#include <boost/url/parse.hpp>

#include "facility/text.h"
#include "log.h"

namespace ostrin {
namespace {

constexpr std::string_view kTarget = "ostrin::window";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// The scheme of `url` in lower case, as a browser reads it also from a URL it would refuse
// otherwise ("data:text/html,<b>"); "-" for text that has none.
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "-";
  const std::string_view scheme = url.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return "-";
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "-";
  return lower(scheme);
}

bool external_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  Origin origin{lower(parsed->scheme()), lower(parsed->encoded_host()), 0};
  if (origin.scheme == "file") return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty()) {
    std::uint32_t port = 0;
    for (char digit : parsed->port()) {
      port = port * 10 + static_cast<std::uint32_t>(digit - '0');
      if (port > 65535) return std::nullopt;
    }
    origin.port = static_cast<std::uint16_t>(port);
  } else {
    origin.port = default_port(origin.scheme);
  }
  return origin;
}

Navigation::Navigation(Host& host, Splash& splash, boost::urls::url splash_url)
    : host_(host),
      splash_(splash),
      splash_url_(std::move(splash_url)),
      splash_origin_(origin_of(splash_url_.buffer()).value_or(Origin{})) {}

bool Navigation::decide(std::string_view url) {
  const auto origin = origin_of(url);
  enum class Verdict { Elsewhere, Allow, Refuse } verdict = Verdict::Elsewhere;
  if (origin) {
    std::lock_guard lock(mutex_);
    if (service_origin_ && *service_origin_ == *origin)
      verdict = Verdict::Allow;
    else if (*origin == splash_origin_)  // admitted once per show_splash
      verdict = std::exchange(splash_admitted_, false) ? Verdict::Allow : Verdict::Refuse;
  }
  if (verdict == Verdict::Allow) {
    log::info(kTarget, "nav.allow scheme={} host={}", origin->scheme, origin->host);
    return true;
  }
  const std::string scheme = scheme_of(url);
  if (verdict == Verdict::Refuse) {
    log::warn(kTarget, "nav.denied scheme={}", scheme);
    return false;
  }
  if (external_scheme(scheme))
    open_externally(scheme, url);
  else
    log::warn(kTarget, "nav.denied scheme={}", scheme);
  return false;
}

void Navigation::decide_new_window(std::string_view url) {
  const std::string scheme = scheme_of(url);
  if (external_scheme(scheme) && origin_of(url) != splash_origin_)
    open_externally(scheme, url);
  else
    log::warn(kTarget, "nav.denied scheme={}", scheme);
}

void Navigation::page_loaded(PageLoad event, std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  const std::string host =
      parsed && !parsed->encoded_host().empty() ? std::string(parsed->encoded_host()) : "-";
  log::info(kTarget, "window.page_load event={} origin={}://{}",
            event == PageLoad::Started ? "Started" : "Finished", scheme_of(url), host);
}

void Navigation::show_service(const boost::urls::url& page) {
  {
    std::lock_guard lock(mutex_);
    service_page_ = page;
    service_origin_ = origin_of(page.buffer());
    splash_admitted_ = false;
    reloads_ = 0;
  }
  splash_.detach();
  navigate(std::string(page.buffer()));
}

void Navigation::show_splash() {
  {
    std::lock_guard lock(mutex_);
    service_page_.reset();
    service_origin_.reset();
    splash_admitted_ = true;
    reloads_ = 0;
  }
  navigate(std::string(splash_url_.buffer()));
}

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
        splash_admitted_ = true;
        page = splash_url_.buffer();
      }
    }
  }
  if (attempt == 0) {
    log::warn(kTarget, "window.web_process_ended reason={} reload=given_up", reason);
    return;
  }
  log::warn(kTarget, "window.web_process_ended reason={} reload={}", reason, attempt);
  navigate(page);
}

void Navigation::open_externally(std::string_view scheme, std::string_view url) {
  log::info(kTarget, "nav.external scheme={}", scheme);
  if (auto opened = host_.open_url(std::string(url)); !opened)
    log::warn(kTarget, "nav.open_failed scheme={} error={}", scheme, opened.error());
}

void Navigation::navigate(const std::string& url) {
  if (!host_.main_window_exists()) return;
  if (auto done = host_.navigate_main(url); !done)
    log::warn(kTarget, "window.navigate_failed error={}", done.error());
}

std::filesystem::path free_download_path(const std::filesystem::path& folder,
                                         const std::optional<std::filesystem::path>& proposed) {
  std::string name = proposed ? proposed->filename().string() : std::string();
  if (name.empty() || name == ".." || name == "." || utf8_lossy(name) != name) name = "download";
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  std::error_code ec;
  auto candidate = folder / name;
  for (unsigned n = 1; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n)
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  return candidate;
}

Downloads::Downloads(Host& host, FolderLookup downloads_folder)
    : host_(host), downloads_folder_(std::move(downloads_folder)) {}

std::optional<std::filesystem::path> Downloads::requested(
    const std::string& url, const std::optional<std::filesystem::path>& proposed) {
  const auto folder = downloads_folder_();
  if (!folder) {
    log::warn(kTarget, "download.no_folder");
    return std::nullopt;
  }
  auto path = free_download_path(*folder, proposed);
  log::info(kTarget, "download.start file={}", path.filename().string());
  std::lock_guard lock(mutex_);
  in_progress_[url] = path;
  return path;
}

void Downloads::finished(const std::string& url, const std::optional<std::filesystem::path>& path,
                         bool success) {
  std::optional<std::filesystem::path> file = path;
  {
    std::lock_guard lock(mutex_);
    if (auto it = in_progress_.find(url); it != in_progress_.end()) {
      file = std::move(it->second);
      in_progress_.erase(it);
    }
  }
  if (success && file) {
    if (auto shown = host_.reveal_file(*file); !shown)
      log::warn(kTarget, "download.reveal_failed error={}", shown.error());
    return;
  }
  log::warn(kTarget, "download.finished success={}", success);
}

}  // namespace ostrin
