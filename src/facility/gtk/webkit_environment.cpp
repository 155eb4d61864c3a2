/*
 * Sets switches in this process's environment, each only when the variable is absent, so a user's
 * value stands even if it is empty or "0".
 */
#include "facility/gtk/webkit_environment.h"

#include <cstdlib>

namespace ostrin::gtk {
namespace {

bool nvidia_driver_loaded(const std::filesystem::path& root) {
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(root / "proc/driver/nvidia/version", ec) ||
         std::filesystem::exists(root / "sys/module/nvidia", ec);
}

}  // namespace

bool turn_off_dmabuf_renderer(const std::filesystem::path& root) {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return false;  // the user's
  if (!nvidia_driver_loaded(root)) return false;
  return ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) == 0;
}

bool turn_off_memory_pressure_monitor() {
  if (std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR") != nullptr) return false;  // the user's
  return ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0) == 0;
}

}  // namespace ostrin::gtk
