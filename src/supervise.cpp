#include "supervise.h"

#include <array>
#include <vector>

#include "facility/text.h"
#include "facility/timeout.h"
#include "log.h"

namespace ostrin {

struct ChildHandle::State {
  State(std::uint32_t p, ChildKind k) : pid(p), kind(k) {}
  const std::uint32_t pid;
  const ChildKind kind;
  std::uint64_t id = 0;  // the registry key; set before the handle leaves `spawn`
  EndSignal<ChildEnd> end;
  std::array<Latch, 2> readers;  // open once the standard output / error reader finished
  // The instant of the latest output line of either stream, behind its own lock.
  std::mutex last_output_mutex;
  std::chrono::steady_clock::time_point last_output = std::chrono::steady_clock::now();

  void touch() {
    std::lock_guard lock(last_output_mutex);
    last_output = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::duration silence() {
    std::lock_guard lock(last_output_mutex);
    return std::chrono::steady_clock::now() - last_output;
  }
};

namespace {

using ChildState = ChildHandle::State;

constexpr std::string_view kTarget = "ostrin::supervise";
constexpr std::size_t kReadBuffer = 8192;

// Log lines give the process id in optional form, as a system that may not report one would.
std::string pid_text(std::uint32_t pid) {
  return optional_text(std::optional(pid));
}

// Delivers one line: `bytes` up to and including its line feed, or the stream's last bytes.
void deliver(std::string_view bytes, const std::string& target, ChildState& child, Stream stream,
             const LineHandler& handler) {
  std::string line = utf8_lossy(bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  child.touch();
  log::info(target, "{}", line);
  handler(child.kind, stream, line);
}

Task<> read_lines(OutputPipe pipe, Stream stream, std::shared_ptr<const LineHandler> handler,
                  std::shared_ptr<ChildState> child) {
  const std::string target = "child." + std::string(kind_name(child->kind));
  std::array<char, kReadBuffer> buffer;
  std::string pending;  // a line longer than the buffer grows here until its line feed
  for (;;) {
    const auto n = co_await pipe.read_some(buffer);
    if (!n) {
      log::warn(kTarget, "child.read_failed kind={} error={}", kind_name(child->kind), n.error());
      break;
    }
    if (*n == 0) {
      if (!pending.empty()) deliver(pending, target, *child, stream, *handler);
      break;
    }
    std::string_view chunk(buffer.data(), *n);
    for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      if (pending.empty()) {
        deliver(chunk.substr(0, end + 1), target, *child, stream, *handler);
      } else {
        pending.append(chunk.substr(0, end + 1));
        deliver(pending, target, *child, stream, *handler);
        pending.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    pending.append(chunk);
  }
  child->readers[static_cast<std::size_t>(stream)].open();
}

Task<> wait_all(std::vector<std::shared_ptr<ChildState>> children) {
  for (auto& child : children)
    co_await child->end.wait();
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

std::uint32_t ChildHandle::pid() const {
  return state_->pid;
}

ChildKind ChildHandle::kind() const {
  return state_->kind;
}

std::shared_ptr<Supervisor> Supervisor::create(Runtime& runtime, std::filesystem::path helper) {
  return std::shared_ptr<Supervisor>(new Supervisor(runtime, std::move(helper)));
}

Supervisor::Supervisor(Runtime& runtime, std::filesystem::path helper)
    : runtime_(runtime), helper_(std::move(helper)) {}

Task<std::expected<ChildHandle, std::string>> Supervisor::spawn(ChildSpec request,
                                                                LineHandler handler) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(std::string(kClosedError));
  }
  const ChildKind kind = request.kind;
  const std::string program = request.process.program.string();
  auto started = co_await start_job(std::move(request.process), helper_);
  if (!started) {
    log::warn(kTarget, "child.spawn_failed kind={} program={} error={}", kind_name(kind), program,
              started.error());
    co_return std::unexpected(started.error());
  }
  UniqueFd input = std::move(started->input);
  if (kind != ChildKind::Serve) input.reset();  // the child reads end of file at once

  auto child = std::make_shared<ChildState>(started->job.pid(), kind);
  auto shared_handler = std::make_shared<const LineHandler>(std::move(handler));
  for (auto [stream, pipe] :
       {std::pair{Stream::Stdout, &started->output}, std::pair{Stream::Stderr, &started->errors}}) {
    // A reader that fails still counts as finished for `wait_and_drain`.
    auto* finished = &child->readers[static_cast<std::size_t>(stream)];
    runtime_.spawn(std::string(kTarget),
                   read_lines(std::move(*pipe), stream, shared_handler, child),
                   [child, finished] { finished->open(); });
  }

  auto [kill_sender, kill_receiver] = one_shot<bool>();
  bool kill_now = false;
  {
    std::lock_guard lock(mutex_);
    child->id = ++last_id_;
    kill_now = closed_;  // closed while this spawn ran: registered already killed
    entries_.emplace(child->id, Entry{kill_now ? std::nullopt : std::optional(kill_sender),
                                      std::move(input), child});
  }
  if (kill_now) kill_sender.send(true);
  log::info(kTarget, "child.start kind={} pid={} program={}", kind_name(kind), pid_text(child->pid),
            program);
  // A watcher that fails still ends the child for its waiters (without a code).
  runtime_.spawn(std::string(kTarget),
                 watch(shared_from_this(), std::move(started->job), child, kill_receiver),
                 [self = shared_from_this(), child] { self->finish(*child, std::nullopt); });
  co_return ChildHandle(child);
}

Task<> Supervisor::watch(std::shared_ptr<Supervisor> self, Job job,
                         std::shared_ptr<ChildState> child, OneShotReceiver<bool> kill) {
  using namespace asio::experimental::awaitable_operators;
  const std::string_view kind = kind_name(child->kind);
  bool killed = false;
  std::expected<std::optional<int>, std::string> ended;
  auto first = co_await (job.ended() || kill.receive());
  if (first.index() == 0) {
    ended = std::get<0>(std::move(first));
  } else {
    // A one-shot: fired, or dropped without firing (then only the end is watched).
    if (std::get<1>(first)) {
      log::info(kTarget, "child.kill_tree kind={} pid={}", kind, pid_text(child->pid));
      killed = true;
      if (auto terminated = job.terminate(); !terminated)
        log::warn(kTarget, "child.terminate_job_failed error={}", terminated.error());
    }
    std::optional<std::expected<std::optional<int>, std::string>> done;
    if (killed) done = co_await with_timeout(job.ended(), kHelperLimit);
    if (!done) {
      // A helper that does not end its job in time (a process of the job stopped it) is
      // killed itself; the process facility then ends what the job left behind.
      if (killed) job.kill_helper();
      done = co_await job.ended();
    }
    ended = std::move(*done);
  }
  { Job done = std::move(job); }  // the helper has reaped every process of the job
  if (!ended) log::warn(kTarget, "child.wait_failed kind={} error={}", kind, ended.error());
  const std::optional<int> code = ended && !killed ? *ended : std::nullopt;
  log::info(kTarget, "child.exit kind={} pid={} code={}", kind, pid_text(child->pid),
            optional_text(code));
  self->finish(*child, code);
}

void Supervisor::finish(ChildState& child, std::optional<int> code) {
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(child.id); it != entries_.end()) {
      entry = std::move(it->second);
      entries_.erase(it);
    }
  }
  // Dropped here, outside the lock: a standard input still held is closed, and an unfired
  // kill sender lets go of the watcher.
  entry.reset();
  child.end.set(ChildEnd{code});
}

Task<std::optional<int>> Supervisor::wait(ChildHandle child) {
  co_return (co_await child.state_->end.wait()).code;
}

Task<std::optional<int>> Supervisor::wait_and_drain(ChildHandle child) {
  const auto code = co_await wait(child);
  for (auto& reader : child.state_->readers)
    co_await with_timeout(reader.wait(), kDrainLimit);  // a busy reader goes on by itself
  co_return code;
}

void Supervisor::kill(const ChildHandle& child) {
  std::optional<OneShotSender<bool>> trigger;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(child.state_->id);
    if (it == entries_.end()) return;
    trigger.swap(it->second.kill);
  }
  if (trigger) trigger->send(true);
}

Task<std::variant<ChildEnd, Silent>> Supervisor::wait_with_silence_limit(ChildHandle child,
                                                                         Duration limit) {
  for (;;) {
    const auto elapsed = child.state_->silence();
    if (elapsed < limit) {
      if (co_await with_timeout(child.state_->end.wait(), limit - elapsed))
        co_return ChildEnd{co_await wait_and_drain(child)};
      continue;  // a line may have come meanwhile
    }
    log::warn(kTarget, "child.silent kind={} pid={} secs={}", kind_name(child.kind()),
              pid_text(child.pid()),
              std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    kill(child);
    co_await wait_and_drain(child);
    co_return Silent{};
  }
}

void Supervisor::kill_all() {
  std::vector<OneShotSender<bool>> triggers;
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
  std::vector<OneShotSender<bool>> triggers;
  std::vector<UniqueFd> inputs;
  std::vector<std::shared_ptr<ChildState>> children;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, entry] : entries_) {
      if (entry.input) inputs.push_back(std::move(entry.input));
      if (entry.child->kind != ChildKind::Serve && entry.kill)
        triggers.push_back(*std::exchange(entry.kill, std::nullopt));
      children.push_back(entry.child);
    }
  }
  inputs.clear();
  for (auto& trigger : triggers)
    trigger.send(true);
  if (children.empty()) co_return;

  log::info(kTarget, "shutdown.start children={}", children.size());
  if (!co_await with_timeout(wait_all(children), grace)) {
    log::warn(kTarget, "shutdown.grace_over");
    kill_all();
    if (!co_await with_timeout(wait_all(children), kFinalWait))
      log::warn(kTarget, "shutdown.still_running");
  }
  log::info(kTarget, "shutdown.done");
}

void Supervisor::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

}  // namespace ostrin
