// Uniqueness without a session bus: a lock on a file in the user's runtime folder, and a Unix
// socket beside it on which later launches knock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace ostrin::gtk {

class InstanceLock {
 public:
  /// Takes the lock for `identifier` under `folder`, or knocks on the running instance's
  /// socket and returns none. `knocked` runs on the user-interface thread for each later
  /// launch.
  static std::unique_ptr<InstanceLock> take_or_knock(const std::filesystem::path& folder,
                                                     const std::string& identifier,
                                                     std::function<void()> knocked);
  ~InstanceLock();

  struct State;

 private:
  explicit InstanceLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ostrin::gtk
