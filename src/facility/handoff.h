// A result handed from a thread of ours to the task that awaits it. The thread touches
// nothing of any runtime: it stores the result and rings a doorbell of the system's (an
// eventfd, an event object) that the task watches, so the runtime (and the awaiting task) may
// end before the thread delivers.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "facility/task.h"

namespace ostrin {

/// Rings once and stays rung.
class Doorbell {
 public:
  static std::expected<Doorbell, std::string> make();
  Doorbell(Doorbell&&) noexcept;
  ~Doorbell();
  /// Any thread.
  void ring() noexcept;
  /// Completes once rung. Cancellable (throws operation_aborted).
  Task<> wait() const;

 private:
  struct Native;  // the system's object
  explicit Doorbell(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

template <class T>
class Handoff {
 public:
  /// Error: the system's text when no doorbell can be made.
  static std::expected<std::shared_ptr<Handoff>, std::string> make() {
    auto bell = Doorbell::make();
    if (!bell) return std::unexpected(bell.error());
    return std::make_shared<Handoff>(std::move(*bell));
  }
  explicit Handoff(Doorbell bell) : bell_(std::move(bell)) {}

  /// From the delivering thread; the first delivery counts.
  void deliver(T value) {
    {
      std::lock_guard lock(mutex_);
      if (result_) return;
      result_.emplace(std::move(value));
    }
    bell_.ring();
  }

  /// The delivered result. Cancellable (throws operation_aborted).
  Task<T> receive() {
    for (;;) {
      co_await bell_.wait();
      std::lock_guard lock(mutex_);
      if (result_) co_return std::move(*result_);
    }
  }

 private:
  Doorbell bell_;
  std::mutex mutex_;
  std::optional<T> result_;
};

}  // namespace ostrin
