/*
 * Suspends a coroutine on a timer of its own executor, blocking no thread.
 */
#include "facility/timeout.h"

namespace ostrin {

Task<> sleep_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace ostrin
