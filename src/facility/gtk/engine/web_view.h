// The engine module's part of the main window: the web view with the asset scheme, the page
// bridge and the view's handlers. It lives in a module of its own, the only code linked with
// WebKitGTK, which the host opens after the window's first frame (see engine_module.h), so
// that loading WebKit's libraries does not hold that frame back. The module exports its entry
// point alone and reaches the program only through the table the entry point is given.
// User-interface thread only, but for the table's functions.
#pragma once

#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "facility/app.h"
#include "facility/logging.h"

namespace ostrin::gtk {

class WebView {
 public:
  virtual ~WebView() = default;
  /// The view's widget, which lives as long as this object; a parent it was put in loses it
  /// when this object ends, and its page and web process end with it.
  virtual GtkWidget* widget() const = 0;
  /// Loads `url` once the window's own page may go to no origin but the asset origin and
  /// `url`'s (frames are not held to that).
  virtual void load(const std::string& url) = 0;
};

/// What the module needs of the program's own state: the program's log (its sink and level),
/// which the module's records (facility/logging.h) go to. Both functions are called from any
/// thread and do not throw.
struct EngineServices {
  bool (*log_enabled)(Level level, std::string_view target) noexcept;
  void (*log_write)(Level level, std::string_view target, std::string_view message) noexcept;
};

/// The module's one entry point, named kMakeWebView: a new view for `config`'s assets, whose
/// commands go to `hooks` (both outlive it), painted `background` ("#RRGGBB") until its page
/// is drawn; null when WebKit made none. `services` lives as long as the process. The caller
/// owns the result.
using MakeWebView = WebView* (*)(const EngineServices& services, const BuiltInConfig& config,
                                 const AppHooks& hooks, WindowHandlers handlers,
                                 const std::string& background);
inline constexpr char kMakeWebView[] = "ostrin_make_web_view";

}  // namespace ostrin::gtk
