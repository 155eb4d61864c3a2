/*
 * Wakes the tasks parked on a latch when it opens, through one channel per waiter. Opening and
 * registering both happen under the mutex, so a waiter either sees the latch open or is in the
 * list that the opening call takes.
 */
#include "facility/sync.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrin {

// One waiting task: a channel of capacity one on the task's own executor.
using WaiterChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct Latch::Waiter : WaiterChannel {
  // Room for one message keeps a wake that is sent before the task starts to receive.
  explicit Waiter(Executor executor) : WaiterChannel(std::move(executor), 1) {}
};

Latch::Latch() = default;
Latch::~Latch() = default;

bool Latch::open() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (open_) return false;
    open_ = true;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters)
    waiter->try_send(boost::system::error_code{});
  return true;
}

Task<> Latch::wait() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (open_) co_return;
    waiters_.push_back(waiter);
  }
  auto [ec] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  // An opening that races with a cancellation wins, and the wait ends normally.
  if (open_) co_return;
  std::erase(waiters_, waiter);
  throw boost::system::system_error(ec);  // cancelled before it opened
}

}  // namespace ostrin
