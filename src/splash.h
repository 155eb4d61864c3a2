// The model of the startup page: a status line with its clock, progress rows and a problem.
// The page mirrors it through a channel: a full snapshot when it attaches or a phase begins,
// an event for each status and problem at once, and the rows, which follow the Platform's
// output, merged: at most one message per kRowInterval, ending on the rows' latest values.
// That message is a row event when one row changed, else a rows event with every row kept
// (several rows changed, or a row was dropped). Messages are sent while the model's lock is held,
// so the page sees them in their order. At most kMaxRows rows are kept, the oldest dropped first.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "facility/runtime.h"
#include "facility/task.h"
#include "progress.h"

namespace ostrin {

/// Why a start stopped, and which buttons the page offers.
struct Problem {
  std::string text;
  bool retry = false;     // "重试"
  bool webview2 = false;  // "下载 WebView2"

  /// The usual problem: `text` with "重试".
  static Problem with_retry(std::string text) { return Problem{std::move(text), true, false}; }
  bool operator==(const Problem&) const = default;
};

/// What the page receives.
struct SplashEvent {
  struct Snapshot {
    std::uint64_t started_at = 0;
    std::string status;
    std::vector<Row> rows;
    std::optional<Problem> problem;
  };
  struct Status {
    std::string text;
  };
  struct RowChanged {
    Row row;
  };
  /// Every row kept, replacing those the page shows.
  struct Rows {
    std::vector<Row> rows;
  };
  struct ProblemSet {
    Problem problem;
  };
  std::variant<Snapshot, Status, RowChanged, Rows, ProblemSet> event;

  /// Compact JSON, members in their fixed order, `kind` first.
  std::string to_json() const;
};

/// The page's end of the channel. `send` may be called with the model's lock held; it must
/// hand the message over and return, never wait on the page.
class SplashChannel {
 public:
  virtual ~SplashChannel() = default;
  /// Error: why the message could not be handed over; the model then drops the channel.
  virtual std::expected<void, std::string> send(const std::string& json) = 0;
};

/// Milliseconds since 1970-01-01T00:00:00Z; 0 for a time before that.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point time);

class Splash {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::size_t kMaxRows = 200;
  static constexpr std::chrono::milliseconds kRowInterval{33};

  /// Rows are sent by tasks on `runtime`, which must outlive every call on this model; a
  /// pending send keeps what it needs of the model alive by itself.
  explicit Splash(Runtime& runtime, Clock clock = std::chrono::system_clock::now);

  /// A new phase: the status, no rows, no problem, the clock restarted; sends a snapshot.
  void begin(std::string status);
  void set_status(std::string text);
  /// Replaces the row with the same label where it stands, or appends it, dropping the
  /// oldest row beyond kMaxRows.
  void set_row(Row row);
  /// Logs Warn "splash.problem text={text} retry={retry}", then sets the problem.
  void set_problem(Problem problem);
  /// The page's new channel (replacing any other); it gets a snapshot at once.
  void attach(std::shared_ptr<SplashChannel> channel);
  void detach();
  /// Whether a problem offering "重试" is shown.
  bool retry_offered() const;
  /// The rows kept, oldest first.
  std::vector<Row> rows() const;

  struct Model;  // this file's own

 private:
  static Task<> send_rows_later(std::shared_ptr<Model> model);

  Runtime& runtime_;
  std::shared_ptr<Model> model_;
};

}  // namespace ostrin
