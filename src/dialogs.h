// The two dialogs the shell's tasks await: a question and a message, both modal to the main
// window, which comes to the front first. Each runs on the user-interface thread and answers
// through a one-shot, so no worker waits on it.
#pragma once

#include <string>
#include <string_view>

#include "facility/host.h"
#include "facility/task.h"

namespace ostrin {

/// The one button of a message.
inline constexpr std::string_view kOk = "好";

/// Asks `message` in a dialog titled with the product name, buttons `confirm` then `cancel`;
/// true only when `confirm` was pressed.
Task<bool> ask(Host& host, std::string message, std::string confirm, std::string cancel);

/// Shows `text` with the one button "好"; completes once it is dismissed.
Task<> tell(Host& host, std::string text);

}  // namespace ostrin
