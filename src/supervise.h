// The supervisor: every Platform child is started, watched and stopped here. Each child runs
// as a job of its own (nothing it starts outlives it or the shell), each line it writes is
// logged under "child.<kind>" and handed to the caller, and its end is announced on an end
// signal. A line longer than the line cap reaches the handler and the log as several records
// of at most the cap each; every record that a cut ended is logged with the mark " …[cut]".
// Thread-safe; operations return at once or are tasks that never block a worker.
#pragma once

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
#include <variant>

#include "facility/process.h"
#include "facility/runtime.h"
#include "facility/sync.h"

namespace ostrin {

enum class ChildKind { Version, Install, Setup, Serve };

/// "version", "install", "setup", "serve".
std::string_view kind_name(ChildKind kind);

enum class Stream { Stdout, Stderr };

/// Called for every output record (a line without its line end, or a piece of a line longer
/// than the cap; invalid UTF-8 replaced), from the two stream readers, possibly at the same
/// time. Must not throw.
using LineHandler = std::function<void(ChildKind kind, Stream stream, const std::string& line)>;

/// What to run, and as which kind of child.
struct ChildSpec {
  ProcessSpec process;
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

/// One started child, as `spawn` returns it; copies refer to the same child.
class ChildHandle {
 public:
  /// The program's process id, as the system reported it at the start.
  std::uint32_t pid() const;
  ChildKind kind() const;

  struct State;  // the supervisor's own

 private:
  friend class Supervisor;
  explicit ChildHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr std::string_view kClosedError = "外壳正在退出，不再起子进程";
  static constexpr Duration kDrainLimit = std::chrono::seconds(1);   // per reader
  static constexpr Duration kFinalWait = std::chrono::seconds(3);    // after the grace period
  static constexpr Duration kHelperLimit = std::chrono::seconds(2);  // to end a killed job
  static constexpr std::size_t kLineCap = 65'536;  // bytes of one record, line end excluded
  static constexpr std::string_view kCutMark = " …[cut]";

  /// Tasks run on `runtime`, which must outlive every child (shut the supervisor down
  /// first); children run under the job helper at `helper`. A reader holds at most about
  /// `line_cap` bytes of a line (at least 4) before it hands them on as a record.
  static std::shared_ptr<Supervisor> create(Runtime& runtime,
                                            std::filesystem::path helper = default_job_helper(),
                                            std::size_t line_cap = kLineCap);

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
  /// kFinalWait more, and up to kDrainLimit for their last output. Nothing the children
  /// write after that is logged or handed on.
  Task<> shutdown(Duration grace);

  /// Whether a `shutdown` or `kill_all` has begun (and no `reopen` since): a child's end is
  /// then the shell's doing.
  bool stopping();

  /// Lets `spawn` start children again after `shutdown` or `kill_all`.
  void reopen();

 private:
  struct Entry {
    std::optional<OneShotSender<bool>> kill;  // present until fired; dropped with the entry
    InputPipe input;                          // kind serve only, until closed
    std::shared_ptr<ChildHandle::State> child;
  };

  Supervisor(Runtime& runtime, std::filesystem::path helper, std::size_t line_cap);
  static Task<> watch(std::shared_ptr<Supervisor> self, Job job,
                      std::shared_ptr<ChildHandle::State> child, OneShotReceiver<bool> kill);
  void finish(ChildHandle::State& child, std::optional<int> code);

  Runtime& runtime_;
  std::filesystem::path helper_;
  std::size_t line_cap_;
  std::mutex mutex_;  // the registry:
  bool closed_ = false;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace ostrin
