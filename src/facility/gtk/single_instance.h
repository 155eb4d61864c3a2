// Uniqueness without a session bus: a lock on a file in the user's runtime folder, and a Unix
// socket beside it on which later launches knock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrin::gtk {

class InstanceLock {
 public:
  /// Takes the lock for `identifier` under `folder`, or knocks on the running instance's
  /// socket and returns none. `knocked` runs on the user-interface thread for each later
  /// launch. A lock that cannot be taken or served, or an instance that holds it and does not
  /// answer, leaves this launch to run on its own: the lock is returned, with its `problem`.
  static std::unique_ptr<InstanceLock> take_or_knock(const std::filesystem::path& folder,
                                                     const std::string& identifier,
                                                     std::function<void()> knocked);
  ~InstanceLock();

  /// Why later launches will not reach this one, if they will not; for the log.
  const std::optional<std::string>& problem() const;

  struct State;

 private:
  explicit InstanceLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ostrin::gtk
