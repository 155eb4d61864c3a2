// The async runtime: a small pool of worker threads running tasks, each task on a strand of
// its own (its steps never overlap, tasks still run in parallel). Thread-safe.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "facility/task.h"

namespace ostrin {

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2);
  /// Stops the pool and joins its threads; tasks still pending are dropped unfinished.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Stops the pool and joins its threads, as the destructor does: no step of a task runs
  /// after it returns, and later tasks never start. Only from a thread outside the pool.
  void stop();

  /// Starts a task nobody awaits. An exception escaping it is logged as an Error under
  /// `target` ("task.failed error={what}"), then `on_failure` runs: what the task's waiters
  /// still need (an end signal set, an entry removed) belongs there. `on_failure` must not throw.
  void spawn(std::string target, Task<> task, std::function<void()> on_failure = {});

  /// Runs a task to its end and gives its value or rethrows its exception. Only from a thread
  /// outside the pool of a runtime not stopped: otherwise it would wait for ever, so it throws
  /// std::logic_error instead.
  template <class T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    start_blocking(deliver(std::move(task), promise));
    return future.get();
  }

 private:
  template <class T>
  static Task<> deliver(Task<T> task, std::promise<T>& promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise.set_value();
      } else {
        promise.set_value(co_await std::move(task));
      }
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }
  void start_blocking(Task<> task);

  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace ostrin
