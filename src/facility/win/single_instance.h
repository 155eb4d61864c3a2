// Uniqueness per user and session: a named mutex that the first launch holds, and a named pipe
// on which later launches knock. Both names carry the user's SID; the pipe's access list admits
// that SID alone, and no remote client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrin::win {

class InstanceLock {
 public:
  /// Takes the lock for `identifier`, or knocks on the running instance's pipe and returns
  /// none. `knocked` runs on the lock's own thread for each later launch; the host posts it on.
  /// A lock that cannot be taken or served, or an instance that holds it and does not answer
  /// within a few seconds, leaves this launch to run on its own: the lock is returned, with
  /// its `problem`.
  static std::unique_ptr<InstanceLock> take_or_knock(const std::string& identifier,
                                                     std::function<void()> knocked);
  ~InstanceLock();

  /// Why later launches will not reach this one, if they will not; for the log.
  const std::optional<std::string>& problem() const;

  struct State;

 private:
  explicit InstanceLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ostrin::win
