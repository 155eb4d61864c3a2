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

std::expected<MakeWebView, std::string> EngineModule::factory() {
  if (opened_) return *opened_;
  // Local: WebKit's libraries and ours keep their own symbols. Never closed: the views it
  // made may outlive any owner of this object.
  GModule* module = g_module_open(path_.c_str(), G_MODULE_BIND_LOCAL);
  if (module == nullptr) {
    opened_ = std::unexpected(std::string(g_module_error()));
    return *opened_;
  }
  g_module_make_resident(module);
  gpointer symbol = nullptr;
  if (!g_module_symbol(module, kMakeWebView, &symbol) || symbol == nullptr)
    opened_ = std::unexpected(path_.string() + ": no " + kMakeWebView);
  else
    opened_ = reinterpret_cast<MakeWebView>(symbol);
  return *opened_;
}

}  // namespace ostrin::gtk
