/*
 * One coroutine on a background thread accepts a connection, answers its requests until it should
 * close, then accepts the next. The test's thread scripts the answer and reads the counters
 * meanwhile, so these are shared under a mutex. Socket work stays on the background thread, which
 * the destructor stops and joins.
 */
#include "support/health_server.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ostrin::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Failures come back as values: a client that gives up ends its connection, not the server.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string response_to(const HealthServer::Answer& answer) {
  const std::string location =
      answer.location.empty() ? "" : fmt::format("Location: {}\r\n", answer.location);
  return fmt::format(
      "HTTP/1.1 {} Scripted\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "{}Connection: {}\r\n\r\n{}",
      answer.status, answer.content_type, answer.body.size(), location,
      answer.keep_alive ? "keep-alive" : "close", answer.body);
}

}  // namespace

struct HealthServer::Impl {
  asio::awaitable<void> serve();
  // One request and its answer; true when the connection serves another.
  asio::awaitable<bool> respond(tcp::socket& client, std::string& received);

  asio::io_context io;
  // Port 0 lets the system choose. The acceptor listens as soon as it is constructed, so a client
  // may connect before the thread runs. It needs `io` declared above it, and `port` below reads
  // its endpoint, so the order of these members matters.
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}, false};
  const unsigned short port = acceptor.local_endpoint().port();
  mutable std::mutex mutex;
  Answer answer;
  std::vector<std::string> requests;
  int connections = 0;
  std::thread thread;  // runs `io` until the server stops it
};

asio::awaitable<void> HealthServer::Impl::serve() {
  for (;;) {
    auto [error, client] = co_await acceptor.async_accept(kNoThrow);
    if (error) continue;
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    // Kept for the whole connection, because one read may bring in bytes of the following request.
    std::string received;
    // The next accept waits until this loop ends, so an idle kept-alive connection holds up other
    // clients.
    while (co_await respond(client, received)) {
    }
  }
}

asio::awaitable<bool> HealthServer::Impl::respond(tcp::socket& client, std::string& received) {
  auto [error, end] =
      co_await asio::async_read_until(client, asio::dynamic_buffer(received), "\r\n\r\n", kNoThrow);
  if (error) co_return false;
  Answer scripted;
  {
    std::lock_guard lock(mutex);
    // Recorded before the delay, so a test can see a request whose answer is still pending.
    requests.push_back(received.substr(0, received.find("\r\n")));
    // Copied so that the mutex isn't held across a suspension; a later answer() doesn't alter a
    // reply already under way.
    scripted = answer;
  }
  // `end` counts the bytes through the blank line: 24 for "GET /health HTTP/1.1" without headers.
  // What follows stays for the next call, so a request body would be taken for the start of
  // another request.
  received.erase(0, end);
  if (scripted.delay.count() > 0) {
    asio::steady_timer timer(io, scripted.delay);
    co_await timer.async_wait(kNoThrow);
  }
  const std::string response = response_to(scripted);
  auto [write_error, sent] = co_await asio::async_write(client, asio::buffer(response), kNoThrow);
  co_return !write_error && scripted.keep_alive;
}

HealthServer::HealthServer() : impl_(std::make_unique<Impl>()) {
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->serve(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HealthServer::~HealthServer() {
  // Whatever is pending (a delay, a read) is dropped with the context, unanswered.
  impl_->io.stop();
  // The thread uses the context inside impl_, so it must have ended before impl_ is destroyed.
  impl_->thread.join();
}

std::string HealthServer::page() const {
  return fmt::format("http://127.0.0.1:{}/", impl_->port);
}

void HealthServer::answer(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer = std::move(answer);
}

std::vector<std::string> HealthServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

int HealthServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace ostrin::test
