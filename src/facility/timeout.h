// Deadlines: a task raced against a timer.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "facility/task.h"

namespace ostrin {

/// Waits for `limit` on the current executor.
Task<> sleep_for(std::chrono::steady_clock::duration limit);

/// What `with_timeout` gives: for a task with a value, the value or none; for a task
/// without one, whether it finished.
template <class T>
using Timed = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

/// Races `op` against a timer; `op` is cancelled when `limit` passes first, so it must honour
/// cancellation, as Asio's own operations do.
template <class T>
Task<Timed<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    co_return result.index() == 0;
  } else {
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::nullopt;
  }
}

}  // namespace ostrin
