#include "support/health_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace ostrin::test {
namespace {

constexpr int kPollMs = 20;

// Waits up to `ms` for `fd` to become readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

HealthServer::HealthServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_.get(), 8) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the health server cannot listen");
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

HealthServer::~HealthServer() {
  thread_.request_stop();
  wake_.notify_all();
}

std::string HealthServer::page() const {
  return fmt::format("http://127.0.0.1:{}/", port_);
}

void HealthServer::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<std::string> HealthServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int HealthServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void HealthServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!readable(listener_.get(), kPollMs)) continue;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    while (respond(client.get(), stop)) {
    }
  }
}

bool HealthServer::respond(int client, std::stop_token stop) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (stop.stop_requested()) return false;
    if (!readable(client, kPollMs)) continue;
    char buffer[1024];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  Answer answer;
  {
    std::unique_lock lock(mutex_);
    requests_.push_back(request.substr(0, request.find("\r\n")));
    answer = answer_;
    // The delay ends early only when the server stops.
    (void)wake_.wait_for(lock, stop, answer.delay, [] { return false; });
    if (stop.stop_requested()) return false;
  }
  const std::string location =
      answer.location.empty() ? "" : fmt::format("Location: {}\r\n", answer.location);
  const std::string response = fmt::format(
      "HTTP/1.1 {} Scripted\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "{}Connection: {}\r\n\r\n{}",
      answer.status, answer.content_type, answer.body.size(), location,
      answer.keep_alive ? "keep-alive" : "close", answer.body);
  std::size_t sent = 0;
  while (sent < response.size()) {
    // The client may have given up already: no SIGPIPE for that.
    const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return answer.keep_alive;
}

}  // namespace ostrin::test
