// Keeps the window's own page on the origins the shell shows before a request leaves: a
// content rule list of the view blocks every document load of the top frame but those
// origins'. Frames are not affected. User-interface thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

namespace ostrin::gtk {

class TopFrameFilter {
 public:
  /// Rules for the view of `content` (which outlives this object), compiled into `folder`.
  TopFrameFilter(WebKitUserContentManager* content, const std::string& folder);
  ~TopFrameFilter();
  TopFrameFilter(const TopFrameFilter&) = delete;
  TopFrameFilter& operator=(const TopFrameFilter&) = delete;

  /// Lets the window's page load documents of the asset origin and of `url`'s origin only,
  /// then runs `then`: once the rules are in place, or without any rules when they cannot be
  /// made (logged); at once for a page of the asset origin when no call waits. Calls are
  /// served in order.
  void allow(const std::string& url, std::function<void()> then);

 private:
  struct State;
  std::shared_ptr<State> state_;  // compilations in flight hold it weakly
};

}  // namespace ostrin::gtk
