// Runs the application on GTK and WebKitGTK: one instance per user session, the main window,
// dialogs and the opener. The only entry point of the host.
#pragma once

#include "facility/app.h"

namespace ostrin {

/// Builds the application from `config`, attaches `hooks` and runs the event loop on this
/// thread until the application ends; returns the process's exit code. A second launch
/// hands over to the running instance and returns 0.
int run_app(const AppConfig& config, const AppHooks& hooks);

}  // namespace ostrin
