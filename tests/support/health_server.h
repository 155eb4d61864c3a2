// A loopback HTTP server that gives every request one scripted answer: the service's side of
// the quit guard's health query, over a real socket on 127.0.0.1 with real HTTP/1.1.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

  /// Listens on an OS-chosen port and serves one connection at a time, on a thread of its own.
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
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrin::test
