// The engine module's log: what the module records through the logging front end
// (facility/logging.h) goes to the program's log, through the table the program hands to the
// module's entry point. The module has no sink of its own.
#pragma once

#include "facility/gtk/engine/web_view.h"

namespace ostrin::gtk {

/// From now on the module's records go to `services`' log, which lives as long as the process;
/// before the first call nothing is recorded. Any thread.
void log_to_program(const EngineServices& services) noexcept;

}  // namespace ostrin::gtk
