// The engine module, which holds the host's engine part (see web_view.h).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "facility/gtk/web_view.h"

namespace ostrin::gtk {

/// The engine module of the running executable: beside it (the build tree, a self-updated
/// copy), else where an installed package keeps it.
std::filesystem::path default_engine_module();

/// The engine module, opened once and kept for the process's life. Loading it loads the
/// engine's libraries, which takes a while: `preload` does it on a thread of its own while
/// the window comes up.
class EngineModule {
 public:
  explicit EngineModule(std::filesystem::path path) : path_(std::move(path)) {}
  /// Waits for a load under way.
  ~EngineModule();
  EngineModule(const EngineModule&) = delete;
  EngineModule& operator=(const EngineModule&) = delete;

  /// Starts opening the module on a thread of its own, if nothing has yet.
  void preload();
  /// The module's view factory, once it is open (waiting for a preload); error: why the
  /// module could not be opened. User-interface thread only.
  std::expected<MakeWebView, std::string> factory();

 private:
  void open();

  std::filesystem::path path_;
  std::thread loader_;
  std::optional<std::expected<MakeWebView, std::string>> opened_;  // written by the loader
};

}  // namespace ostrin::gtk
