/*
 * Carries work and errors across the GLib boundary: a posted closure runs on the main loop inside
 * guarded, and what it throws ends in report_escaped as a log record.
 */
#include "facility/gtk/glib_ptr.h"

#include <exception>

#include "facility/logging.h"

namespace ostrin::gtk {

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

void report_escaped(std::string_view where) noexcept {
  try {
    // Rethrows the exception in flight to learn its type, so this may run only while one is being
    // handled; otherwise the bare throw ends the process.
    throw;
  } catch (const std::exception& error) {
    log::error("ostrin", "ui.callback_failed where={} error={}", where, error.what());
  } catch (...) {
    log::error("ostrin", "ui.callback_failed where={} error=unknown", where);
  }
}

void post_to_ui(std::function<void()> work) {
  using Work = std::function<void()>;
  auto owned = std::make_unique<Work>(std::move(work));
  // g_idle_add_full, not g_main_context_invoke: the latter runs the work on the calling
  // thread whenever the loop is not running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        guarded("posted work", *static_cast<Work*>(data));
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) noexcept { delete static_cast<Work*>(data); });
}

}  // namespace ostrin::gtk
