#include "facility/runtime.h"

#include <atomic>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "facility/logging.h"

namespace ostrin {
namespace {

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace

struct Runtime::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  // A fresh strand for one task. On the bare pool, Boost 1.81 may finish a race (`||`) on
  // another worker while the racing task still sets it up, and then uses freed memory.
  Executor strand() { return asio::make_strand(pool.get_executor()); }
  asio::thread_pool pool;
  std::atomic<bool> stopped{false};
};

Runtime::Runtime(std::size_t threads) : pool_(std::make_unique<Pool>(threads)) {}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  pool_->stopped = true;
  pool_->pool.stop();
  pool_->pool.join();
}

void Runtime::spawn(std::string target, Task<> task, std::function<void()> on_failure) {
  asio::co_spawn(pool_->strand(), std::move(task),
                 [target = std::move(target),
                  on_failure = std::move(on_failure)](std::exception_ptr failure) noexcept {
                   if (!failure) return;
                   try {
                     log::error(target, "task.failed error={}", describe(failure));
                   } catch (...) {
                     // Out of memory while formatting: the record is lost, the rest still runs.
                   }
                   if (on_failure) on_failure();
                 });
}

void Runtime::start_blocking(Task<> task) {
  if (pool_->pool.get_executor().running_in_this_thread())
    throw std::logic_error("block_on on a worker of its own runtime would wait for itself");
  if (pool_->stopped) throw std::logic_error("block_on on a stopped runtime would wait forever");
  // `deliver` catches everything, so nothing reaches `detached`.
  asio::co_spawn(pool_->strand(), std::move(task), asio::detached);
}

}  // namespace ostrin
