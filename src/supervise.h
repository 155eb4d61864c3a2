// The supervisor: every Platform child is started, watched and stopped here. Each child runs
// as a job of its own (nothing it starts outlives it or the shell), each line it writes is
// logged under "child.<kind>" and handed to the caller, and its end is announced on an end
// signal. Thread-safe; operations return at once or are tasks that never block a worker.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "facility/fd.h"
#include "facility/process.h"
#include "facility/runtime.h"

namespace ostrin {

enum class ChildKind { Version, Install, Setup, Serve };

/// "version", "install", "setup", "serve".
std::string_view kind_name(ChildKind kind);

enum class Stream { Stdout, Stderr };

/// Called for every output line (without its line end; invalid UTF-8 replaced), from the
/// two stream readers, possibly at the same time. Must not throw.
using LineHandler = std::function<void(ChildKind kind, Stream stream, const std::string& line)>;

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::string> removals;  // from the shell's environment
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::pair<std::string, std::string>> extra_settings;  // applied after `settings`
  std::filesystem::path working_directory;
  ChildKind kind = ChildKind::Version;
};

/// How a child ended: its exit code, or none (killed by the shell, ended by a signal, or
/// the end could not be read).
struct ChildEnd {
  std::optional<int> code;
  bool operator==(const ChildEnd&) const = default;
};

/// `wait_with_silence_limit` killed the child for its silence.
struct Silent {
  bool operator==(const Silent&) const = default;
};

/// The instant (monotonic clock) of a child's latest output line, behind its own lock.
class LastOutput {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LastOutput(Clock::time_point at) : at_(at) {}
  void touch();
  Clock::time_point get() const;

 private:
  mutable std::mutex mutex_;
  Clock::time_point at_;
};

class Supervisor;

/// What `spawn` returns; copies share everything.
struct ChildHandle {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<EndSignal<ChildEnd>> end;
  std::uint64_t id = 0;  // the registry key
  ChildKind kind = ChildKind::Version;
  std::shared_ptr<Supervisor> supervisor;
  /// Set when the standard-output and the standard-error reader finished.
  std::array<std::shared_ptr<EndSignal<bool>>, 2> readers;
  std::shared_ptr<LastOutput> last_output;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr std::string_view kClosedError = "外壳正在退出，不再起子进程";
  static constexpr Duration kDrainLimit = std::chrono::seconds(1);  // per reader
  static constexpr Duration kFinalWait = std::chrono::seconds(3);   // after the grace period

  /// Tasks run on strands of `executor` (a runtime's pool executor), whose runtime must
  /// outlive every child (shut down first); children run under the job helper at `helper`.
  static std::shared_ptr<Supervisor> create(Executor executor,
                                            std::filesystem::path helper = default_job_helper());

  /// Starts a child. Error: kClosedError while closed (nothing is started), else the
  /// system's text. Standard input stays open only for kind serve.
  Task<std::expected<ChildHandle, std::string>> spawn(ChildSpec request, LineHandler handler);

  /// The exit code, once the child ended.
  Task<std::optional<int>> wait(ChildHandle child);

  /// `wait`, then each reader's end, waiting at most kDrainLimit for each.
  Task<std::optional<int>> wait_and_drain(ChildHandle child);

  /// Kills the child and everything it started; nothing when it ended or was killed.
  void kill(const ChildHandle& child);

  /// Waits for the end; kills the child once `limit` passes without an output line (or,
  /// before its first line, since the spawn).
  Task<std::variant<ChildEnd, Silent>> wait_with_silence_limit(ChildHandle child, Duration limit);

  /// Closes the supervisor and kills every child at once.
  void kill_all();

  /// Closes the supervisor, closes every standard input, kills every child except the
  /// service, then waits up to `grace` for all to end, kills what is left and waits up to
  /// kFinalWait more.
  Task<> shutdown(Duration grace);

  /// Lets `spawn` start children again after `shutdown` or `kill_all`.
  void reopen();

 private:
  struct Entry {
    std::optional<OneShot<bool>> kill;  // present until fired
    UniqueFd input;                     // kind serve only, until closed
    std::shared_ptr<EndSignal<ChildEnd>> end;
    ChildKind kind;
  };

  Supervisor(Executor executor, std::filesystem::path helper);
  static Task<> watch(std::shared_ptr<Supervisor> self, Job job, ChildKind kind,
                      std::optional<std::uint32_t> pid, std::uint64_t id, OneShot<bool> kill,
                      std::shared_ptr<EndSignal<ChildEnd>> end);
  void remove(std::uint64_t id);

  Executor executor_;
  std::filesystem::path helper_;
  std::mutex mutex_;  // the registry:
  bool closed_ = false;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace ostrin
