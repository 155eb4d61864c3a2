#include "facility/gtk/engine_module.h"

#include <gmodule.h>

#include "build_config.h"
#include "facility/process.h"

namespace ostrin::gtk {

std::filesystem::path default_engine_module() {
  const auto folder = own_folder();
  return folder ? installed_file_in(*folder, build::kEngineModule)
                : std::filesystem::path(build::kEngineModule);
}

EngineModule::~EngineModule() {
  if (loader_.joinable()) loader_.join();
}

void EngineModule::preload() {
  if (opened_ || loader_.joinable()) return;
  loader_ = std::thread([this] { open(); });
}

std::expected<MakeWebView, std::string> EngineModule::factory() {
  if (loader_.joinable()) loader_.join();
  if (!opened_) open();
  return *opened_;
}

void EngineModule::open() {
  // Local: the engine's libraries and ours keep their own symbols. Never closed: the views it
  // made may outlive any owner of this object.
  GModule* module = g_module_open(path_.c_str(), G_MODULE_BIND_LOCAL);
  if (module == nullptr) {
    opened_ = std::unexpected(std::string(g_module_error()));
    return;
  }
  g_module_make_resident(module);
  gpointer symbol = nullptr;
  if (!g_module_symbol(module, kMakeWebView, &symbol) || symbol == nullptr) {
    opened_ = std::unexpected(path_.string() + ": no " + kMakeWebView);
    return;
  }
  opened_ = reinterpret_cast<MakeWebView>(symbol);
}

}  // namespace ostrin::gtk
