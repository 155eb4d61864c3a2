#include "quit.h"

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "dialogs.h"
#include "facility/json_reader.h"
#include "facility/timeout.h"
#include "log.h"
#include "shell.h"

namespace ostrin {
namespace {

constexpr std::string_view kQuitTarget = "ostrin::quit";
// Far more than any health answer needs.
constexpr std::size_t kHealthMaxBytes = 1 << 20;

// Keeps the top-level "turns" when it is an unsigned integer; nlohmann reports a number with a
// point or an exponent (and one beyond 64 bits) as a float and a negative one as signed.
class TurnsReader final : public JsonReader {
 public:
  std::optional<std::uint64_t> turns;

  bool string(string_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override { return nested(true); }
  bool start_array(std::size_t) override { return nested(false); }
  bool key(string_t& name) override {
    if (depth() != 1) return true;
    at_turns_ = name == "turns";
    if (at_turns_ && std::exchange(seen_, true)) return fail("duplicate field `turns`");
    return true;
  }

 private:
  bool scalar(const JsonScalar& v) override {
    if (std::holds_alternative<JsonBinary>(v)) return fail("unexpected binary value");
    const auto* count = std::get_if<number_unsigned_t>(&v);
    return value(count ? std::optional<std::uint64_t>(*count) : std::nullopt);
  }
  bool value(std::optional<std::uint64_t> v) {
    if (depth() == 0) return fail("expected an object");
    if (depth() == 1 && at_turns_) turns = v;
    return true;
  }
  bool nested(bool object) {
    if (depth() == 0 && !object) return fail("expected an object");
    if (depth() == 1 && at_turns_) turns = std::nullopt;
    return enter();
  }

  bool at_turns_ = false;  // the member being read at the top level is "turns"
  bool seen_ = false;
};

}  // namespace

std::optional<std::uint64_t> read_turns(std::string_view body) {
  TurnsReader reader;
  if (!reader.read(body)) return std::nullopt;
  return reader.turns;
}

Task<std::optional<std::uint64_t>> query_turns(HttpClient client, boost::urls::url page,
                                               std::chrono::milliseconds limit) {
  const auto path = boost::urls::parse_relative_ref("/health");
  boost::urls::url health;
  if (!path || !boost::urls::resolve(page, *path, health)) co_return std::nullopt;
  const auto response = co_await client.get(std::string(health.buffer()), kHealthMaxBytes, limit);
  if (!response) co_return std::nullopt;
  co_return read_turns(response->body);
}

namespace {

// The turns running in the current service; none without a service or a readable answer.
Task<std::optional<std::uint64_t>> current_turns(Shell& shell) {
  const std::optional<ServiceRecord> service = shell.service();
  if (!service) co_return std::nullopt;
  const auto turns =
      co_await query_turns(shell.local_client, service->page, shell.settings.health_limit);
  co_return turns;
}

}  // namespace

Task<bool> confirm_interrupt(Shell& shell) {
  const auto turns = co_await current_turns(shell);
  if (!turns || *turns == 0) co_return true;
  log::info(kQuitTarget, "quit.turns_running turns={}", *turns);
  const bool go_ahead = co_await ask(shell.host, std::string(kTurnsRunningText),
                                     std::string(kQuitAnyway), std::string(kWaitForIt));
  co_return go_ahead;
}

Task<> wait_turns_done(Shell& shell) {
  for (;;) {
    const auto turns = co_await current_turns(shell);
    if (!turns || *turns == 0) co_return;
    co_await sleep_for(shell.settings.turns_interval);
  }
}

Task<> quit_guard(Shell& shell) {
  // Awaited apart from the `if`: g++ 12 miscompiles a co_await in a condition here.
  const bool go_ahead = co_await confirm_interrupt(shell);
  if (go_ahead) {
    shell.exiting.store(true);
    log::info(kQuitTarget, "quit.requested");
    shell.host.exit(0);
    co_return;
  }
  shell.quit_asked.store(false);
}

void request_quit(Shell& shell) {
  if (shell.exiting.load() || shell.quit_asked.exchange(true)) return;
  // A guard that fails lets the next close request try again.
  shell.runtime.spawn(std::string(kQuitTarget), quit_guard(shell),
                      [&shell] { shell.quit_asked.store(false); });
}

}  // namespace ostrin
