#include "splash.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "log.h"

namespace ostrin {
namespace {

constexpr std::string_view kTarget = "ostrin::splash";
using Json = nlohmann::ordered_json;

Json row_json(const Row& row) {
  return Json{{"mark", row.mark}, {"label", row.label}, {"note", row.note}};
}

Json problem_json(const Problem& problem) {
  return Json{{"text", problem.text}, {"retry", problem.retry}, {"webview2", problem.webview2}};
}

Json event_json(const SplashEvent::Snapshot& s) {
  Json rows = Json::array();
  for (const auto& row : s.rows)
    rows.push_back(row_json(row));
  return Json{{"kind", "snapshot"},
              {"startedAt", s.started_at},
              {"status", s.status},
              {"rows", std::move(rows)},
              {"problem", s.problem ? problem_json(*s.problem) : Json(nullptr)}};
}
Json event_json(const SplashEvent::Status& s) {
  return Json{{"kind", "status"}, {"text", s.text}};
}
Json event_json(const SplashEvent::RowChanged& r) {
  return Json{{"kind", "row"}, {"row", row_json(r.row)}};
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
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void Splash::begin(std::string status) {
  const std::uint64_t now = millis_since_epoch(clock_());
  std::lock_guard lock(mutex_);
  state_ = SplashEvent::Snapshot{now, std::move(status), {}, std::nullopt};
  send_locked(SplashEvent{state_});
}

void Splash::set_status(std::string text) {
  std::lock_guard lock(mutex_);
  state_.status = text;
  send_locked(SplashEvent{SplashEvent::Status{std::move(text)}});
}

void Splash::set_row(Row row) {
  std::lock_guard lock(mutex_);
  auto same = std::find_if(state_.rows.begin(), state_.rows.end(),
                           [&](const Row& r) { return r.label == row.label; });
  if (same != state_.rows.end())
    *same = row;
  else
    state_.rows.push_back(row);
  send_locked(SplashEvent{SplashEvent::RowChanged{std::move(row)}});
}

void Splash::set_problem(Problem problem) {
  log::warn(kTarget, "splash.problem text={} retry={}", problem.text, problem.retry);
  std::lock_guard lock(mutex_);
  state_.problem = problem;
  send_locked(SplashEvent{SplashEvent::ProblemSet{std::move(problem)}});
}

void Splash::attach(std::shared_ptr<SplashChannel> channel) {
  std::lock_guard lock(mutex_);
  channel_ = std::move(channel);
  send_locked(SplashEvent{state_});
}

void Splash::detach() {
  std::lock_guard lock(mutex_);
  channel_.reset();
}

bool Splash::retry_offered() const {
  std::lock_guard lock(mutex_);
  return state_.problem && state_.problem->retry;
}

void Splash::send_locked(const SplashEvent& event) {
  if (!channel_) return;
  try {
    if (channel_->send(event.to_json())) return;
  } catch (...) {
    // Treated like a refused hand-over.
  }
  channel_.reset();  // the page attaches again when it loads
}

}  // namespace ostrin
