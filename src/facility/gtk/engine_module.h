// The loader of the engine module, which makes the window's web view (see web_view.h).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "facility/gtk/engine/web_view.h"

namespace ostrin::gtk {

/// The engine module of the running executable: beside it (the build tree, a self-updated
/// copy), else where an installed package keeps it.
std::filesystem::path default_engine_module();

/// The engine module, opened on first use and kept for the process's life. Opening it loads
/// WebKit's libraries, which holds the dynamic loader for a while: anything of GTK's that
/// loads a module or binds a symbol meanwhile waits, so it is opened once the window's first
/// frame is out, on the user-interface thread.
class EngineModule {
 public:
  explicit EngineModule(std::filesystem::path path) : path_(std::move(path)) {}

  /// The module's view factory, the module opened if it is not yet; error: why it could not
  /// be opened. User-interface thread only.
  std::expected<MakeWebView, std::string> factory();

 private:
  std::filesystem::path path_;
  std::optional<std::expected<MakeWebView, std::string>> opened_;
};

}  // namespace ostrin::gtk
