/*
 * Keeps every sent event as raw JSON under one mutex; each send wakes the waiters, and readers
 * work on copies, so parsing runs without the lock.
 */
#include "support/recorded_page.h"

#include <nlohmann/json.hpp>

namespace ostrin::test {

std::expected<void, std::string> RecordedPage::send(const std::string& json) {
  std::lock_guard lock(mutex_);
  events_.push_back(json);
  changed_.notify_all();
  return {};
}

bool RecordedPage::wait_for_last(const std::string& json, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Only the latest event counts: a match followed by another event before the waiter wakes is
  // missed.
  return changed_.wait_for(lock, limit, [&] { return !events_.empty() && events_.back() == json; });
}

std::vector<std::string> RecordedPage::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordedPage::statuses() const {
  std::vector<std::string> texts;
  for (const auto& json : events()) {
    const auto event = nlohmann::json::parse(json);
    if (event["kind"] == "status") texts.push_back(event["text"]);
  }
  return texts;
}

}  // namespace ostrin::test
