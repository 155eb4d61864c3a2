// The model of the startup page: a status line with its clock, progress rows and a problem.
// The page mirrors it through a channel: a full snapshot when it attaches, then one event per
// change, sent while the model's lock is held so the page sees the changes in their order.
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
  struct ProblemSet {
    Problem problem;
  };
  std::variant<Snapshot, Status, RowChanged, ProblemSet> event;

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
  explicit Splash(Clock clock = std::chrono::system_clock::now) : clock_(std::move(clock)) {}

  /// A new phase: the status, no rows, no problem, the clock restarted; sends a snapshot.
  void begin(std::string status);
  void set_status(std::string text);
  /// Replaces the row with the same label where it stands, or appends it.
  void set_row(Row row);
  /// Logs Warn "splash.problem text={text} retry={retry}", then sets the problem.
  void set_problem(Problem problem);
  /// The page's new channel (replacing any other); it gets a snapshot at once.
  void attach(std::shared_ptr<SplashChannel> channel);
  void detach();
  /// Whether a problem offering "重试" is shown.
  bool retry_offered() const;

 private:
  void send_locked(const SplashEvent& event);

  Clock clock_;
  mutable std::mutex mutex_;
  SplashEvent::Snapshot state_;
  std::shared_ptr<SplashChannel> channel_;
};

}  // namespace ostrin
