// The async runtime: Boost.Asio coroutines on a small pool of worker threads, and the few
// primitives the modules keep needing (a race against a timer, a one-shot value, an end
// signal that any number of tasks await). Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrin {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

/// The worker pool. Destruction stops it and joins the threads.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2) : pool_(threads) {}
  ~Runtime() {
    pool_.stop();
    pool_.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The pool's executor. Start tasks on a strand of it (`task_executor`), not on it.
  Executor executor() { return pool_.get_executor(); }

  /// Starts a task that nobody awaits; an exception escaping it ends the process.
  void spawn(Task<> task) {
    asio::co_spawn(task_executor(executor()), std::move(task), asio::detached);
  }

  /// Runs a task to its end from a thread outside the pool (never from a worker).
  template <class T>
  T block_on(Task<T> task) {
    return asio::co_spawn(task_executor(executor()), std::move(task), asio::use_future).get();
  }

  /// A fresh strand of `pool` for one task: its steps never run at the same time, while
  /// tasks still run in parallel. A race (`with_timeout`, `||`) needs it: on the bare pool,
  /// Boost 1.81 may finish a race on another worker while the racing task still sets it up,
  /// and then uses freed memory.
  static Executor task_executor(Executor pool) { return asio::make_strand(std::move(pool)); }

 private:
  asio::thread_pool pool_;
};

/// Waits for `limit` on the current executor.
inline Task<> sleep_for(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

/// Races `op` against a timer: its value, or none when `limit` passed first (`op` is
/// cancelled then). `op` must honour cancellation, as Asio's own operations do.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

/// For an operation without a value: whether it finished before `limit`.
inline Task<bool> with_timeout(Task<> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

/// A value sent at most once. Receiving gives the value, or none once the sender closed
/// (or was dropped) without sending. One receiver.
template <class T>
class OneShot {
 public:
  explicit OneShot(Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

  /// False when a value was sent already or the one-shot was closed.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return false;
    state_->done = true;
    return state_->channel.try_send(boost::system::error_code{}, std::move(value));
  }
  /// Gives up without a value; the receiver sees none.
  void close() const {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    state_->done = true;
    state_->channel.close();
  }
  Task<std::optional<T>> receive() const {
    auto [ec, value] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

 private:
  struct State {
    explicit State(Executor executor) : channel(std::move(executor), 1) {}
    std::mutex mutex;
    bool done = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel;
  };
  std::shared_ptr<State> state_;
};

/// A cell that changes once, from unset to a value. Any number of tasks await it; one that
/// starts waiting after the change gets the value at once.
template <class T>
class EndSignal {
 public:
  /// Sets the value; later calls change nothing. Whether this call set it.
  bool set(T value) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_ = std::move(value);
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters)
      waiter->try_send(boost::system::error_code{});
    return true;
  }

  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  /// The value, once set. Cancellable.
  Task<T> wait() {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (value_) co_return *value_;
      waiters_.push_back(waiter);
    }
    auto [ec] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (value_) co_return *value_;
    std::erase(waiters_, waiter);
    throw boost::system::system_error(ec);  // cancelled before the change
  }

 private:
  using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  std::optional<T> value_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ostrin
