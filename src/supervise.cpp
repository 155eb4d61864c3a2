#include "supervise.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log.h"
#include "text.h"

namespace ostrin {
namespace {

constexpr std::string_view kTarget = "ostrin::supervise";
constexpr std::size_t kReadBuffer = 8192;

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Delivers one line: `bytes` up to and including its line feed, or the stream's last bytes.
void deliver(std::string_view bytes, const std::string& target, ChildKind kind, Stream stream,
             const LineHandler& handler, LastOutput& last) {
  std::string line = utf8_lossy(bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  last.touch();
  log::info(target, "{}", line);
  handler(kind, stream, line);
}

Task<> read_lines(OutputPipe pipe, ChildKind kind, Stream stream,
                  std::shared_ptr<const LineHandler> handler, std::shared_ptr<LastOutput> last,
                  std::shared_ptr<EndSignal<bool>> finished) {
  const std::string target = "child." + std::string(kind_name(kind));
  std::array<char, kReadBuffer> buffer;
  std::string pending;  // a line longer than the buffer grows here until its line feed
  for (;;) {
    const auto n = co_await pipe.read_some(buffer);
    if (!n) {
      log::warn(kTarget, "child.read_failed kind={} error={}", kind_name(kind), n.error());
      break;
    }
    if (*n == 0) {
      if (!pending.empty()) deliver(pending, target, kind, stream, *handler, *last);
      break;
    }
    std::string_view chunk(buffer.data(), *n);
    for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      if (pending.empty()) {
        deliver(chunk.substr(0, end + 1), target, kind, stream, *handler, *last);
      } else {
        pending.append(chunk.substr(0, end + 1));
        deliver(pending, target, kind, stream, *handler, *last);
        pending.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    pending.append(chunk);
  }
  finished->set(true);
}

Task<> wait_all(std::vector<std::shared_ptr<EndSignal<ChildEnd>>> ends) {
  for (auto& end : ends)
    co_await end->wait();
}

}  // namespace

std::string_view kind_name(ChildKind kind) {
  switch (kind) {
    case ChildKind::Version:
      return "version";
    case ChildKind::Install:
      return "install";
    case ChildKind::Setup:
      return "setup";
    case ChildKind::Serve:
      return "serve";
  }
  return "unknown";
}

void LastOutput::touch() {
  std::lock_guard lock(mutex_);
  at_ = Clock::now();
}

LastOutput::Clock::time_point LastOutput::get() const {
  std::lock_guard lock(mutex_);
  return at_;
}

std::shared_ptr<Supervisor> Supervisor::create(Executor executor, std::filesystem::path helper) {
  return std::shared_ptr<Supervisor>(new Supervisor(std::move(executor), std::move(helper)));
}

Supervisor::Supervisor(Executor executor, std::filesystem::path helper)
    : executor_(std::move(executor)), helper_(std::move(helper)) {}

Task<std::expected<ChildHandle, std::string>> Supervisor::spawn(ChildSpec request,
                                                                LineHandler handler) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(std::string(kClosedError));
  }
  const ChildKind kind = request.kind;
  const std::string program = request.program.string();
  // A named local: g++ 12 mishandles a braced temporary inside a co_await expression.
  ProcessSpec process{std::move(request.program),        std::move(request.arguments),
                      std::move(request.removals),       std::move(request.settings),
                      std::move(request.extra_settings), std::move(request.working_directory)};
  auto started = co_await start_job(std::move(process), helper_);
  if (!started) {
    log::warn(kTarget, "child.spawn_failed kind={} program={} error={}", kind_name(kind), program,
              started.error());
    co_return std::unexpected(started.error());
  }
  const std::optional<std::uint32_t> pid = started->job.pid();
  UniqueFd input = std::move(started->input);
  if (kind != ChildKind::Serve) input.reset();  // the child reads end of file at once

  ChildHandle child{pid,
                    std::make_shared<EndSignal<ChildEnd>>(),
                    0,
                    kind,
                    shared_from_this(),
                    {std::make_shared<EndSignal<bool>>(), std::make_shared<EndSignal<bool>>()},
                    std::make_shared<LastOutput>(LastOutput::Clock::now())};
  auto shared_handler = std::make_shared<const LineHandler>(std::move(handler));
  asio::co_spawn(Runtime::task_executor(executor_),
                 read_lines(std::move(started->output), kind, Stream::Stdout, shared_handler,
                            child.last_output, child.readers[0]),
                 asio::detached);
  asio::co_spawn(Runtime::task_executor(executor_),
                 read_lines(std::move(started->errors), kind, Stream::Stderr, shared_handler,
                            child.last_output, child.readers[1]),
                 asio::detached);

  OneShot<bool> kill(executor_);
  bool kill_now = false;
  {
    std::lock_guard lock(mutex_);
    child.id = ++last_id_;
    kill_now = closed_;  // closed while this spawn ran: registered already killed
    Entry entry{kill_now ? std::nullopt : std::optional(kill), std::move(input), child.end, kind};
    entries_.emplace(child.id, std::move(entry));
  }
  if (kill_now) kill.send(true);
  log::info(kTarget, "child.start kind={} pid={} program={}", kind_name(kind), optional_text(pid),
            program);
  asio::co_spawn(
      Runtime::task_executor(executor_),
      watch(shared_from_this(), std::move(started->job), kind, pid, child.id, kill, child.end),
      asio::detached);
  co_return child;
}

Task<> Supervisor::watch(std::shared_ptr<Supervisor> self, Job job, ChildKind kind,
                         std::optional<std::uint32_t> pid, std::uint64_t id, OneShot<bool> kill,
                         std::shared_ptr<EndSignal<ChildEnd>> end) {
  using namespace asio::experimental::awaitable_operators;
  bool killed = false;
  std::expected<std::optional<int>, std::string> ended;
  for (bool watch_kill = true;;) {
    if (!watch_kill) {
      ended = co_await job.ended();
      break;
    }
    auto first = co_await (job.ended() || kill.receive());
    if (first.index() == 0) {
      ended = std::get<0>(std::move(first));
      break;
    }
    watch_kill = false;  // a one-shot: fired, or dropped without firing
    if (std::get<1>(first)) {
      log::info(kTarget, "child.kill_tree kind={} pid={}", kind_name(kind), optional_text(pid));
      killed = true;
      if (auto terminated = job.terminate(); !terminated)
        log::warn(kTarget, "child.terminate_job_failed error={}", terminated.error());
    }
  }
  { Job done = std::move(job); }  // the helper has reaped every process of the job
  if (!ended)
    log::warn(kTarget, "child.wait_failed kind={} error={}", kind_name(kind), ended.error());
  const std::optional<int> code = ended && !killed ? *ended : std::nullopt;
  log::info(kTarget, "child.exit kind={} pid={} code={}", kind_name(kind), optional_text(pid),
            optional_text(code));
  self->remove(id);
  end->set(ChildEnd{code});
}

void Supervisor::remove(std::uint64_t id) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  // Dropped here, outside the lock: a standard input still held is closed.
}

Task<std::optional<int>> Supervisor::wait(ChildHandle child) {
  co_return (co_await child.end->wait()).code;
}

Task<std::optional<int>> Supervisor::wait_and_drain(ChildHandle child) {
  const auto code = co_await wait(child);
  for (const auto& reader : child.readers)
    co_await with_timeout(reader->wait(), kDrainLimit);  // a busy reader goes on by itself
  co_return code;
}

void Supervisor::kill(const ChildHandle& child) {
  std::optional<OneShot<bool>> trigger;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(child.id);
    if (it == entries_.end()) return;
    trigger.swap(it->second.kill);
  }
  if (trigger) trigger->send(true);
}

Task<std::variant<ChildEnd, Silent>> Supervisor::wait_with_silence_limit(ChildHandle child,
                                                                         Duration limit) {
  for (;;) {
    const auto elapsed = LastOutput::Clock::now() - child.last_output->get();
    if (elapsed < limit) {
      if (co_await with_timeout(child.end->wait(), limit - elapsed))
        co_return ChildEnd{co_await wait_and_drain(child)};
      continue;  // a line may have come meanwhile
    }
    log::warn(kTarget, "child.silent kind={} pid={} secs={}", kind_name(child.kind),
              optional_text(child.pid),
              std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    kill(child);
    co_await wait_and_drain(child);
    co_return Silent{};
  }
}

void Supervisor::kill_all() {
  std::vector<OneShot<bool>> triggers;
  std::vector<UniqueFd> inputs;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, entry] : entries_) {
      if (entry.input) inputs.push_back(std::move(entry.input));
      if (entry.kill) triggers.push_back(*std::exchange(entry.kill, std::nullopt));
    }
  }
  inputs.clear();
  for (auto& trigger : triggers)
    trigger.send(true);
}

Task<> Supervisor::shutdown(Duration grace) {
  std::vector<OneShot<bool>> triggers;
  std::vector<UniqueFd> inputs;
  std::vector<std::shared_ptr<EndSignal<ChildEnd>>> ends;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, entry] : entries_) {
      if (entry.input) inputs.push_back(std::move(entry.input));
      if (entry.kind != ChildKind::Serve && entry.kill)
        triggers.push_back(*std::exchange(entry.kill, std::nullopt));
      ends.push_back(entry.end);
    }
  }
  inputs.clear();
  for (auto& trigger : triggers)
    trigger.send(true);
  if (ends.empty()) co_return;

  log::info(kTarget, "shutdown.start children={}", ends.size());
  if (!co_await with_timeout(wait_all(ends), grace)) {
    log::warn(kTarget, "shutdown.grace_over");
    kill_all();
    if (!co_await with_timeout(wait_all(ends), kFinalWait))
      log::warn(kTarget, "shutdown.still_running");
  }
  log::info(kTarget, "shutdown.done");
}

void Supervisor::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

}  // namespace ostrin
