// A loopback HTTP server that gives every request one scripted answer: the service's side of
// the quit guard's health query, over a real socket on 127.0.0.1 with real HTTP/1.1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facility/fd.h"

namespace ostrin::test {

class HealthServer {
 public:
  struct Answer {
    int status = 200;
    std::string body = R"({"turns":0})";
    std::chrono::milliseconds delay{0};  // after the request, before the answer
    bool keep_alive = false;             // the connection stays open for the next request
    std::string location{};              // non-empty: a Location header with this address
    std::string content_type = "application/json";
  };

  /// Listens on an OS-chosen port and serves one connection at a time.
  HealthServer();
  /// Stops at once, also in the middle of a delay.
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  /// "http://127.0.0.1:{port}/": the page address a service would report.
  std::string page() const;
  /// The answer to every later request.
  void answer(Answer answer);
  /// The request lines received so far ("GET /health HTTP/1.1").
  std::vector<std::string> requests() const;
  /// The connections accepted so far.
  int connections() const;

 private:
  void serve(std::stop_token stop);
  // One request and its answer; true when the connection serves another.
  bool respond(int client, std::stop_token stop);

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  Answer answer_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::jthread thread_;  // last: it uses everything above
};

}  // namespace ostrin::test
