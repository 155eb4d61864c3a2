// The module's definitions of the front end's two calls into the log, in place of the
// program's (facility/logging.cpp, which keeps the sink and the level): the module's copies
// are hidden, so its records never bind to the program's functions by name.
#include "facility/gtk/engine/program_log.h"

#include <atomic>

#include "facility/logging.h"

namespace ostrin {
namespace {

std::atomic<const gtk::EngineServices*> g_services{nullptr};

}  // namespace

namespace gtk {

void log_to_program(const EngineServices& services) noexcept {
  g_services.store(&services, std::memory_order_release);
}

}  // namespace gtk

namespace log {

bool enabled(Level level, std::string_view target) noexcept {
  const gtk::EngineServices* services = g_services.load(std::memory_order_acquire);
  return services != nullptr && services->log_enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (const gtk::EngineServices* services = g_services.load(std::memory_order_acquire))
    services->log_write(level, target, message);
}

}  // namespace log
}  // namespace ostrin
