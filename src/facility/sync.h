// Signals between tasks and threads: a latch that opens once, an end signal (a value set
// once, awaited by any number of tasks) and a one-shot (one value from a sender to one
// receiver, or none once every copy of the sender is gone). Thread-safe; `set`, `open` and
// `send` may be called from any thread, including threads outside every runtime.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "facility/task.h"

namespace ostrin {

/// Closed until `open`; tasks that wait on it wake then, later ones pass at once.
class Latch {
 public:
  Latch();
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  /// Whether this call opened it.
  bool open();
  /// Completes once open. Cancellable (throws operation_aborted).
  Task<> wait();

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  bool open_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

/// A cell that changes once, from unset to a value.
template <class T>
class EndSignal {
 public:
  /// Sets the value; later calls change nothing. Whether this call set it.
  bool set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return false;
      value_ = std::move(value);
    }
    latch_.open();
    return true;
  }
  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  /// The value, once set. Cancellable.
  Task<T> wait() {
    co_await latch_.wait();
    std::lock_guard lock(mutex_);
    co_return *value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  Latch latch_;
};

template <class T>
class OneShotReceiver;

/// The sending side of a one-shot; copies share it. When the last copy goes without a
/// value sent, the receiver gets none.
template <class T>
class OneShotSender {
 public:
  /// False when a value was sent or the one-shot closed already.
  bool send(T value) const { return token_->cell->set(std::optional<T>(std::move(value))); }
  /// Gives up without a value: the receiver gets none.
  void close() const { token_->cell->set(std::nullopt); }

 private:
  using Cell = EndSignal<std::optional<T>>;
  struct Token {
    explicit Token(std::shared_ptr<Cell> c) : cell(std::move(c)) {}
    ~Token() { cell->set(std::nullopt); }
    std::shared_ptr<Cell> cell;
  };
  explicit OneShotSender(std::shared_ptr<Cell> cell)
      : token_(std::make_shared<Token>(std::move(cell))) {}
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();

  std::shared_ptr<Token> token_;
};

template <class T>
class OneShotReceiver {
 public:
  /// The value, or none once the sender closed or every copy of it is gone. Cancellable.
  Task<std::optional<T>> receive() const { return cell_->wait(); }

 private:
  using Cell = EndSignal<std::optional<T>>;
  explicit OneShotReceiver(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();

  std::shared_ptr<Cell> cell_;
};

/// A new one-shot: its sender and its receiver.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto cell = std::make_shared<EndSignal<std::optional<T>>>();
  return {OneShotSender<T>(cell), OneShotReceiver<T>(cell)};
}

}  // namespace ostrin
