// The page's end of the splash channel, recorded for the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "splash.h"

namespace ostrin::test {

/// The page's end of the splash channel: every event it was sent, in order.
class RecordedPage : public SplashChannel {
 public:
  std::expected<void, std::string> send(const std::string& json) override;
  std::vector<std::string> events() const;
  /// The texts of the status events.
  std::vector<std::string> statuses() const;
  /// Waits up to `limit` until the latest event is `json`; whether it is.
  bool wait_for_last(const std::string& json, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace ostrin::test
