#include "serve.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "facility/sync.h"
#include "facility/text.h"
#include "facility/timeout.h"
#include "log.h"
#include "progress.h"

namespace ostrin {
namespace {

constexpr std::string_view kServeTarget = "ostrin::serve";
constexpr std::string_view kReadyPrefix = "ok http://";

// The first event of a launch: an address, the end of the output (none), or the child's end.
Task<std::optional<boost::urls::url>> first_event(Supervisor& supervisor,
                                                  OneShotReceiver<boost::urls::url> address,
                                                  ChildHandle child) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (address.receive() || supervisor.wait(child));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

}  // namespace

std::string ServeError::text() const {
  switch (kind) {
    case Kind::PortUnusable:
      return "端口用不了";
    case Kind::ExitedEarly:
      return code ? fmt::format("服务一起来就退了（退出码 {}）", *code)
                  : std::string("服务一起来就被停了");
    case Kind::NotReady:
      return fmt::format("服务 {} 秒没起来", ready_limit.count());
    case Kind::StartFailed:
      return fmt::format("服务起不来：{}", error);
  }
  return "?";
}

std::optional<boost::urls::url> readiness_address(std::string_view line) {
  if (!line.starts_with(kReadyPrefix)) return std::nullopt;
  std::string_view address = line.substr(3);
  address = trim(address.substr(0, address.find('\t')));
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  // As a browser keeps it: a port equal to the scheme's default is no port.
  if (url.scheme() != "http" || url.host() != "127.0.0.1" || !url.has_port() ||
      url.port().empty() || url.port_number() == 80 || url.port_number() == 0)
    return std::nullopt;
  boost::urls::url root;
  if (!boost::urls::resolve(url, boost::urls::parse_relative_ref("/").value(), root))
    return std::nullopt;
  return root;
}

Task<std::expected<ServiceRecord, ServeError>> launch_service(Supervisor& supervisor,
                                                              Splash& splash,
                                                              ServeRequest request) {
  auto [sender, receiver] = one_shot<boost::urls::url>();
  // Kept by the supervisor's readers for the child's life; when both streams end it is
  // dropped with them, and the launch sees the delivery closed.
  LineHandler handler = [sender = std::move(sender), &splash](ChildKind, Stream stream,
                                                              const std::string& line) {
    if (stream == Stream::Stdout)
      if (auto address = readiness_address(line)) sender.send(std::move(*address));
    if (auto row = parse_progress_line(line)) splash.set_row(std::move(*row));
  };
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(request.ready_limit);
  ChildSpec child_request{ProcessSpec{request.cli,
                                      {"serve", "--host", "127.0.0.1", "--port",
                                       std::to_string(request.port), "--until-stdin-closes"},
                                      std::move(request.env),
                                      std::move(request.scratch)},
                          ChildKind::Serve};
  auto child = co_await supervisor.spawn(std::move(child_request), std::move(handler));
  if (!child)
    co_return std::unexpected(ServeError{ServeError::Kind::StartFailed, {}, child.error()});

  const auto deadline = std::chrono::steady_clock::now() + request.ready_limit;
  auto first =
      co_await with_timeout(first_event(supervisor, receiver, *child), request.ready_limit);
  const std::string pid = optional_text(std::optional(child->pid()));
  if (first && *first) {
    log::info(kServeTarget, "serve.ready url={} pid={}", (*first)->buffer(), pid);
    co_return ServiceRecord{std::move(**first), child->pid(), *child};
  }
  // The output closed or the child ended: its end, within what is left of the limit, since a
  // service may close its output and run on.
  std::optional<std::optional<int>> ended;
  if (first)
    ended =
        co_await with_timeout(supervisor.wait(*child), deadline - std::chrono::steady_clock::now());
  if (ended) {
    const std::optional<int> code = *ended;
    // Stopped by the shell's own shutdown: the supervisor has logged its end.
    if (!supervisor.stopping())
      log::warn(kServeTarget, "serve.exited_early code={}", optional_text(code));
    if (code == 3) co_return std::unexpected(ServeError{ServeError::Kind::PortUnusable, {}, {}});
    co_return std::unexpected(ServeError{ServeError::Kind::ExitedEarly, code, {}});
  }
  log::warn(kServeTarget, "serve.not_ready_in_time pid={}", pid);
  supervisor.kill(*child);
  co_await supervisor.wait(*child);
  co_return std::unexpected(ServeError{ServeError::Kind::NotReady, {}, {}, limit});
}

}  // namespace ostrin
