// The one way work reaches the user-interface thread.
#pragma once

#include <functional>

namespace ostrin::gtk {

/// Runs `work` later on the thread of the default main context (the user-interface thread),
/// from any thread; what it throws is logged. Work posted after the loop has ended never runs.
void post_to_ui(std::function<void()> work);

}  // namespace ostrin::gtk
