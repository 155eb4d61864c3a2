#include "supervise.h"

#include <algorithm>
#include <array>
#include <atomic>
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
  // Set once a shutdown is done: what the child still writes is neither logged nor handed on.
  std::atomic<bool> muted = false;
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

constexpr std::string_view kSuperviseTarget = "ostrin::supervise";
constexpr std::size_t kReadBuffer = 8192;

// Log lines give the process id in optional form, as a system that may not report one would.
std::string pid_text(std::uint32_t pid) {
  return optional_text(std::optional(pid));
}

// One stream's reader state: the bytes of a line not yet handed on, never more than the cap
// plus one.
class LineReader {
 public:
  LineReader(Stream stream, std::shared_ptr<const LineHandler> handler,
             std::shared_ptr<ChildState> child, std::size_t cap)
      : target_("child." + std::string(kind_name(child->kind))),
        stream_(stream),
        handler_(std::move(handler)),
        child_(std::move(child)),
        cap_(std::max<std::size_t>(cap, 4)) {}

  // Takes the bytes read; each line feed ends a record.
  void take(std::string_view chunk) {
    for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      const std::string_view line = chunk.substr(0, end + 1);
      if (pending_.empty() && line.size() <= cap_ + 1) {
        deliver(line, false);
      } else {
        append(line);
        deliver(pending_, false);
        pending_.clear();
      }
      chunk.remove_prefix(end + 1);
    }
    append(chunk);
  }

  // The stream's last bytes, without a line feed.
  void finish() {
    if (!pending_.empty()) deliver(pending_, false);
    pending_.clear();
  }

 private:
  // Appends bytes of one line (a line feed only as the last byte), handing the first cap
  // bytes on as a cut record whenever more are held, cut before a UTF-8 sequence.
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(cap_ + 1 - pending_.size(), bytes.size());
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (pending_.size() <= cap_ || pending_.back() == '\n') continue;
      std::size_t cut = cap_;
      while (cut > cap_ - 3 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80)
        --cut;
      if ((static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) cut = cap_;
      deliver(std::string_view(pending_).substr(0, cut), true);
      pending_.erase(0, cut);
    }
  }

  // Hands on one record: `bytes` up to and including its line feed, a cut piece, or the
  // stream's last bytes.
  void deliver(std::string_view bytes, bool cut) {
    if (child_->muted.load()) return;
    std::string line = utf8_lossy(bytes);
    while (!cut && !line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    child_->touch();
    log::info(target_, "{}{}", line, cut ? Supervisor::kCutMark : "");
    (*handler_)(child_->kind, stream_, line);
  }

  const std::string target_;
  const Stream stream_;
  const std::shared_ptr<const LineHandler> handler_;
  const std::shared_ptr<ChildState> child_;
  const std::size_t cap_;
  std::string pending_;
};

Task<> read_lines(OutputPipe pipe, LineReader reader, std::shared_ptr<ChildState> child,
                  Stream stream) {
  std::array<char, kReadBuffer> buffer;
  for (;;) {
    const auto n = co_await pipe.read_some(buffer);
    if (!n) {
      log::warn(kSuperviseTarget, "child.read_failed kind={} error={}", kind_name(child->kind),
                n.error());
      break;
    }
    if (*n == 0) {
      reader.finish();
      break;
    }
    reader.take(std::string_view(buffer.data(), *n));
  }
  child->readers[static_cast<std::size_t>(stream)].open();
}

Task<> wait_all(std::vector<std::shared_ptr<ChildState>> children) {
  for (auto& child : children)
    co_await child->end.wait();
}

Task<> wait_readers(std::vector<std::shared_ptr<ChildState>> children) {
  for (auto& child : children)
    for (auto& reader : child->readers)
      co_await reader.wait();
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

std::shared_ptr<Supervisor> Supervisor::create(Runtime& runtime, std::filesystem::path helper,
                                               std::size_t line_cap) {
  return std::shared_ptr<Supervisor>(new Supervisor(runtime, std::move(helper), line_cap));
}

Supervisor::Supervisor(Runtime& runtime, std::filesystem::path helper, std::size_t line_cap)
    : runtime_(runtime), helper_(std::move(helper)), line_cap_(line_cap) {}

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
    log::warn(kSuperviseTarget, "child.spawn_failed kind={} program={} error={}", kind_name(kind),
              program, started.error());
    co_return std::unexpected(started.error());
  }
  InputPipe input = std::move(started->input);
  if (kind != ChildKind::Serve) input.close();  // the child reads end of file at once

  auto child = std::make_shared<ChildState>(started->job.pid(), kind);
  auto shared_handler = std::make_shared<const LineHandler>(std::move(handler));
  for (auto [stream, pipe] :
       {std::pair{Stream::Stdout, &started->output}, std::pair{Stream::Stderr, &started->errors}}) {
    // A reader that fails still counts as finished for `wait_and_drain`.
    auto* finished = &child->readers[static_cast<std::size_t>(stream)];
    runtime_.spawn(std::string(kSuperviseTarget),
                   read_lines(std::move(*pipe),
                              LineReader(stream, shared_handler, child, line_cap_), child, stream),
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
  log::info(kSuperviseTarget, "child.start kind={} pid={} program={}", kind_name(kind),
            pid_text(child->pid), program);
  // A watcher that fails still ends the child for its waiters (without a code).
  runtime_.spawn(std::string(kSuperviseTarget),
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
      log::info(kSuperviseTarget, "child.kill_tree kind={} pid={}", kind, pid_text(child->pid));
      killed = true;
      if (auto terminated = job.terminate(); !terminated)
        log::warn(kSuperviseTarget, "child.terminate_job_failed error={}", terminated.error());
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
  if (!ended)
    log::warn(kSuperviseTarget, "child.wait_failed kind={} error={}", kind, ended.error());
  const std::optional<int> code = ended && !killed ? *ended : std::nullopt;
  log::info(kSuperviseTarget, "child.exit kind={} pid={} code={}", kind, pid_text(child->pid),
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
    log::warn(kSuperviseTarget, "child.silent kind={} pid={} secs={}", kind_name(child.kind()),
              pid_text(child.pid()),
              std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    kill(child);
    co_await wait_and_drain(child);
    co_return Silent{};
  }
}

void Supervisor::kill_all() {
  std::vector<OneShotSender<bool>> triggers;
  std::vector<InputPipe> inputs;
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
  std::vector<InputPipe> inputs;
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

  log::info(kSuperviseTarget, "shutdown.start children={}", children.size());
  if (!co_await with_timeout(wait_all(children), grace)) {
    log::warn(kSuperviseTarget, "shutdown.grace_over");
    kill_all();
    if (!co_await with_timeout(wait_all(children), kFinalWait))
      log::warn(kSuperviseTarget, "shutdown.still_running");
  }
  // The last lines are logged before the shutdown's end, and nothing of the children after it.
  co_await with_timeout(wait_readers(children), kDrainLimit);
  for (auto& child : children)
    child->muted.store(true);
  log::info(kSuperviseTarget, "shutdown.done");
}

bool Supervisor::stopping() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void Supervisor::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

}  // namespace ostrin
