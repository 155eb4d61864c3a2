/*
 * Turns GLib errors and escaped C++ exceptions into text for messages and the log.
 */
#include "facility/glib.h"

#include <exception>

#include "facility/logging.h"

namespace ostrin {

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

void report_escaped(std::string_view area, std::string_view where) noexcept {
  try {
    // Rethrows the exception being handled to learn its type; called outside a catch block, this
    // would terminate.
    throw;
  } catch (const std::exception& error) {
    log::error("ostrin", "{}.callback_failed where={} error={}", area, where, error.what());
  } catch (...) {
    log::error("ostrin", "{}.callback_failed where={} error=unknown", area, where);
  }
}

}  // namespace ostrin
