// The quit guard: closing the main window ends the shell, unless an assistant turn is still
// running in the service and the user chooses to wait for it. Best effort: no service, no
// answer within the limit or an unreadable one quits without asking.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "facility/host.h"
#include "facility/http.h"
#include "facility/task.h"

namespace ostrin {

struct Shell;

/// The confirmation's message and its buttons, the first one confirming.
inline constexpr std::string_view kTurnsRunningText = "助理这一轮还没回完，退出会打断它";
inline constexpr std::string_view kQuitAnyway = "仍然退出";
inline constexpr std::string_view kWaitForIt = "等它回完";

/// The main window's close request (the window itself stays open): unless the exit is decided
/// already, swaps `quit_asked` to true and, when this call won the swap, spawns `quit_guard`;
/// otherwise nothing happens. Any thread; returns at once.
void request_quit(Shell& shell);

/// The quit task, spawned by the caller that swapped `quit_asked` to true: asks
/// `confirm_interrupt`, then sets `exiting`, logs "quit.requested" and ends the application
/// with code 0, or clears `quit_asked` so that the next close request asks again. While it
/// asks, the shell goes on as before: a service that ends meanwhile brings the startup page
/// back behind the question.
Task<> quit_guard(Shell& shell);

/// The "turns" member of a health answer: a non-negative JSON integer written without a
/// decimal point or exponent that fits in 64 bits; none for any other value, a body that is
/// no JSON object, or "turns" given twice.
std::optional<std::uint64_t> read_turns(std::string_view body);

/// Asks the service at `page` how many assistant turns are running: GET "/health" with the
/// local `client` within `limit` for the whole request, whatever the status. None: no
/// readable answer.
Task<std::optional<std::uint64_t>> query_turns(HttpClient client, boost::urls::url page,
                                               std::chrono::milliseconds limit);

/// Whether the shell may go ahead and stop the current service: true when there is none, it
/// reports no running turn or no readable answer, or the user chose "仍然退出" (after
/// "quit.turns_running turns={n}"); false when the user chose "等它回完" or closed the dialog.
Task<bool> confirm_interrupt(Shell& shell);

/// Completes once the current service is gone or reports no running turn (or no readable
/// answer), asking again every `turns_interval` of the shell's settings. Asks the user
/// nothing and logs nothing.
Task<> wait_turns_done(Shell& shell);

}  // namespace ostrin
