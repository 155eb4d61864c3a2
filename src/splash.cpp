/*
 * Holds the startup page's state in one Model behind a mutex and turns its changes into JSON for
 * the attached channel. A new status or problem is sent inside the call that sets it. A row change
 * only marks its entry and leaves the sending to one delayed task, which picks a single row or the
 * full list by looking at the marks. Snapshots carry every row, so they clear the marks. Without a
 * channel the model keeps changing, and the next attach delivers it.
 */
#include "splash.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "facility/timeout.h"
#include "log.h"

namespace ostrin {
namespace {

constexpr std::string_view kSplashTarget = "ostrin::splash";
using Json = nlohmann::ordered_json;

Json row_json(const Row& row) {
  return Json{{"mark", row.mark}, {"label", row.label}, {"note", row.note}};
}

Json problem_json(const Problem& problem) {
  return Json{{"text", problem.text}, {"retry", problem.retry}, {"webview2", problem.webview2}};
}

Json rows_json(const std::vector<Row>& rows) {
  // An empty list has to be written as []; a default-constructed Json would be null.
  Json out = Json::array();
  for (const auto& row : rows)
    out.push_back(row_json(row));
  return out;
}

Json event_json(const SplashEvent::Snapshot& s) {
  return Json{{"kind", "snapshot"},
              {"startedAt", s.started_at},
              {"status", s.status},
              {"rows", rows_json(s.rows)},
              {"problem", s.problem ? problem_json(*s.problem) : Json(nullptr)}};
}
Json event_json(const SplashEvent::Status& s) {
  return Json{{"kind", "status"}, {"text", s.text}};
}
Json event_json(const SplashEvent::RowChanged& r) {
  return Json{{"kind", "row"}, {"row", row_json(r.row)}};
}
Json event_json(const SplashEvent::Rows& r) {
  return Json{{"kind", "rows"}, {"rows", rows_json(r.rows)}};
}
Json event_json(const SplashEvent::ProblemSet& p) {
  return Json{{"kind", "problem"}, {"problem", problem_json(p.problem)}};
}

}  // namespace

std::string SplashEvent::to_json() const {
  // Invalid UTF-8 in a child's text is already replaced; strict here would only lose events.
  return std::visit([](const auto& e) { return event_json(e); }, event)
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // A time before 1970 gives a negative count, which the cast to unsigned would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The model's state, shared with a pending row send.
struct Splash::Model {
  explicit Model(Clock c) : clock(std::move(c)) {}

  struct Entry {
    Row row;
    bool changed = false;  // since the last send
  };
  using Entries = std::list<Entry>;

  const Clock clock;
  std::mutex mutex;  // everything below:
  std::uint64_t started_at = 0;
  std::string status;
  std::optional<Problem> problem;
  // A list, because by_label holds iterators into it: appending or dropping another row leaves
  // them valid.
  Entries rows;  // oldest first
  std::unordered_map<std::string, Entries::iterator> by_label;
  // Equals the number of entries whose flag is set; mark, put_row and forget_changes keep the two
  // in step.
  std::size_t changed = 0;  // rows changed since the last send
  bool dropped = false;     // a row dropped since the last send
  bool send_pending = false;
  std::chrono::steady_clock::time_point last_rows_sent{};
  std::shared_ptr<SplashChannel> channel;

  SplashEvent::Snapshot snapshot() const {
    SplashEvent::Snapshot s{started_at, status, {}, problem};
    s.rows.reserve(rows.size());
    for (const auto& entry : rows)
      s.rows.push_back(entry.row);
    return s;
  }

  // Whatever is sent from now on starts from the page's view of the whole model.
  void forget_changes() {
    for (auto& entry : rows)
      entry.changed = false;
    changed = 0;
    dropped = false;
  }

  void put_row(Row row) {
    if (auto found = by_label.find(row.label); found != by_label.end()) {
      found->second->row = std::move(row);
      mark(*found->second);
      return;
    }
    rows.push_back(Entry{std::move(row), false});
    by_label.emplace(rows.back().row.label, std::prev(rows.end()));
    mark(rows.back());
    if (rows.size() <= kMaxRows) return;
    // The dropped entry's mark leaves the count with it. Its label is erased next, while the node
    // holding that text still exists. With 200 rows kept, a 201st label removes the first.
    if (rows.front().changed) --changed;
    by_label.erase(rows.front().row.label);
    rows.pop_front();
    dropped = true;
  }

  void mark(Entry& entry) {
    if (!entry.changed) ++changed;
    entry.changed = true;
  }

  // Sends nothing when a snapshot has cleared the marks since the task was scheduled. A count of
  // one guarantees that find_if meets a marked entry.
  void send_rows_locked() {
    if (dropped || changed > 1) {
      send_locked(SplashEvent{SplashEvent::Rows{snapshot().rows}});
    } else if (changed == 1) {
      const auto entry = std::ranges::find_if(rows, [](const Entry& e) { return e.changed; });
      send_locked(SplashEvent{SplashEvent::RowChanged{entry->row}});
    }
    forget_changes();
    last_rows_sent = std::chrono::steady_clock::now();
  }

  // The caller holds the mutex. A returned error and an exception end the same way: the channel is
  // dropped and the model goes on without a page.
  void send_locked(const SplashEvent& event) {
    if (!channel) return;
    try {
      if (channel->send(event.to_json())) return;
    } catch (...) {
      // Treated like a refused hand-over.
    }
    channel.reset();  // the page attaches again when it loads
  }
};

Splash::Splash(Runtime& runtime, Clock clock)
    : runtime_(runtime), model_(std::make_shared<Model>(std::move(clock))) {}

void Splash::begin(std::string status) {
  const std::uint64_t now = millis_since_epoch(model_->clock());
  std::lock_guard lock(model_->mutex);
  auto& m = *model_;
  m.started_at = now;
  m.status = std::move(status);
  m.problem.reset();
  m.rows.clear();
  m.by_label.clear();
  m.forget_changes();
  m.send_locked(SplashEvent{m.snapshot()});
}

void Splash::set_status(std::string text) {
  std::lock_guard lock(model_->mutex);
  model_->status = text;
  model_->send_locked(SplashEvent{SplashEvent::Status{std::move(text)}});
}

void Splash::set_row(Row row) {
  {
    std::lock_guard lock(model_->mutex);
    model_->put_row(std::move(row));
    // Without a channel the row stays in the model, and the snapshot sent by the next attach
    // carries it.
    if (model_->send_pending || !model_->channel) return;
    model_->send_pending = true;
  }
  // One send at a time is pending, however many rows change meanwhile.
  runtime_.spawn(std::string(kSplashTarget), send_rows_later(model_), [model = model_] {
    // The flag is cleared here as well as in the task: if it stayed true, set_row would return
    // early and row changes would no longer be scheduled.
    std::lock_guard lock(model->mutex);
    model->send_pending = false;
  });
}

Task<> Splash::send_rows_later(std::shared_ptr<Model> model) {
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(model->mutex);
    // If rows last went out at 100 ms, they are due at 133: a change at 110 waits 23 ms, one at
    // 200 goes at once. The wait itself happens without the lock.
    due = model->last_rows_sent + kRowInterval;
  }
  if (const auto wait = due - std::chrono::steady_clock::now(); wait.count() > 0)
    co_await sleep_for(wait);
  std::lock_guard lock(model->mutex);
  // Cleared under the same lock as the send, so a row set right afterwards schedules a new task
  // instead of being left unsent.
  model->send_pending = false;
  model->send_rows_locked();
}

void Splash::set_problem(Problem problem) {
  log::warn(kSplashTarget, "splash.problem text={} retry={}", problem.text, problem.retry);
  std::lock_guard lock(model_->mutex);
  model_->problem = problem;
  model_->send_locked(SplashEvent{SplashEvent::ProblemSet{std::move(problem)}});
}

void Splash::attach(std::shared_ptr<SplashChannel> channel) {
  std::lock_guard lock(model_->mutex);
  model_->channel = std::move(channel);
  model_->forget_changes();
  model_->send_locked(SplashEvent{model_->snapshot()});
}

void Splash::detach() {
  std::lock_guard lock(model_->mutex);
  model_->channel.reset();
}

bool Splash::retry_offered() const {
  std::lock_guard lock(model_->mutex);
  return model_->problem && model_->problem->retry;
}

std::vector<Row> Splash::rows() const {
  std::lock_guard lock(model_->mutex);
  return model_->snapshot().rows;
}

}  // namespace ostrin
