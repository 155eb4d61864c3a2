#include "facility/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "build_config.h"
#include "facility/handoff.h"
#include "facility/logging.h"

extern char** environ;

namespace ostrin {

struct InputPipe::Native {
  UniqueFd fd;
};

struct Job::Native {
  void end_leftovers();

  UniqueFd pidfd;
  UniqueFd status;  // the helper's status pipe: kDone once it left nothing behind
  std::uint32_t pid = 0;
  std::string marker;  // in the environment of every process of the job
  bool reaped = false;
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProcessTarget = "ostrin::process";
// The variable that marks every process of one job (see Job::end_leftovers).
constexpr std::string_view kMarkerName = "OSTRIN_JOB";

// The helper's status records (see facility/job/main.cpp).
constexpr int kStatusFd = 3;
constexpr int kPidRecord = 1;
constexpr int kErrorRecord = 2;
constexpr int kDoneRecord = 3;
using Record = std::array<int, 2>;

// Direct system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// SIGTERM asks the helper to end the job; SIGCONT wakes a helper that a process stopped.
int signal_helper(int pidfd) {
  const int rc = pidfd_send_signal(pidfd, SIGTERM);
  pidfd_send_signal(pidfd, SIGCONT);
  return rc;
}

// Process creation runs here. A helper's parent-death signal fires when the *thread* that
// created it ends, so this thread lives until the process exits. Work handed to it must not
// hold objects of a runtime: one may be destroyed before the work is.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

 private:
  Spawner() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (ready_.wait(lock, stop, [&] { return !queue_.empty(); })) {
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;  // last: runs once the members above exist
};

// Descriptors we hand to the helper are moved to 4 and up, so that placing them on 0 to 3
// in the new process never overwrites one that is still to be placed.
UniqueFd above_three(UniqueFd fd) {
  if (fd.get() >= 4) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 4));
}

std::expected<Pipe, std::string> helper_pipe() {
  auto pipe = make_pipe();
  if (!pipe) return pipe;
  Pipe moved{above_three(std::move(pipe->read)), above_three(std::move(pipe->write))};
  if (!moved.read || !moved.write) return std::unexpected(errno_text(errno));
  return moved;
}

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> compose_environment(const EnvChanges& changes, const std::string& marker) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  const auto drop = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  };
  for (const auto& name : changes.removals)
    drop(name);
  drop(kMarkerName);
  for (const auto& [name, value] : changes.settings) {
    drop(name);
    env.push_back(name + "=" + value);
  }
  env.push_back(fmt::format("{}={}", kMarkerName, marker));
  return env;
}

std::string next_marker() {
  static std::atomic<std::uint64_t> jobs{0};
  return fmt::format("{}-{}", ::getpid(), ++jobs);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnActions {
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

struct SpawnAttributes {
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  posix_spawnattr_t attributes;
};

// One status record; none at the end of the stream.
std::optional<Record> read_record(int fd) {
  Record record;
  std::size_t have = 0;
  while (have < sizeof record) {
    const ssize_t n =
        ::read(fd, reinterpret_cast<char*>(record.data()) + have, sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    have += static_cast<std::size_t>(n);
  }
  return record;
}

// The helper's first record. A process of the job may stop the helper before it reports
// ("kill -STOP $PPID"), so a helper that is slow to report is continued, again and again.
std::optional<Record> first_record(int status, int pidfd) {
  pollfd ready{status, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      pidfd_send_signal(pidfd, SIGCONT);
      continue;
    }
    return read_record(status);
  }
}

struct Launched {
  Job job;
  UniqueFd input, output, errors;
};

std::expected<Launched, std::string> launch(const ProcessSpec& request, const fs::path& helper) {
  auto in = helper_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = helper_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = helper_pipe();
  if (!err) return std::unexpected(err.error());
  auto status = helper_pipe();
  if (!status) return std::unexpected(status.error());

  std::error_code ec;
  const fs::path program =
      request.program.is_absolute() ? request.program : fs::absolute(request.program, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::string> args = {build::kJobHelper, std::to_string(::getpid()), program.string()};
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::string marker = next_marker();
  std::vector<std::string> env = compose_environment(request.env, marker);
  auto argv = pointers(args);
  auto envp = pointers(env);

  SpawnActions file;
  posix_spawn_file_actions_adddup2(&file.actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&file.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&file.actions, err->write.get(), 2);
  posix_spawn_file_actions_adddup2(&file.actions, status->write.get(), kStatusFd);
  posix_spawn_file_actions_addclosefrom_np(&file.actions, kStatusFd + 1);
  if (!request.folder.empty())
    posix_spawn_file_actions_addchdir_np(&file.actions, request.folder.c_str());
  SpawnAttributes attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attributes, &none);
  posix_spawnattr_setsigdefault(&attr.attributes, &all);
  // A group of its own: signals meant for the shell's group do not reach the helper.
  posix_spawnattr_setpgroup(&attr.attributes, 0);
  posix_spawnattr_setflags(&attr.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t helper_pid = 0;
  const int rc = ::posix_spawn(&helper_pid, helper.c_str(), &file.actions, &attr.attributes,
                               argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_text(rc));
  // The helper is our unreaped child (the shell never ignores SIGCHLD), so its pid cannot be
  // reused before we open the pidfd.
  UniqueFd pidfd(pidfd_open(helper_pid));
  if (!pidfd) {
    const int error = errno;
    ::kill(helper_pid, SIGKILL);
    ::waitpid(helper_pid, nullptr, 0);
    return std::unexpected(errno_text(error));
  }
  in->read.reset();
  out->write.reset();
  err->write.reset();
  status->write.reset();

  // The first record tells whether the program runs; end of file means the helper died.
  const std::optional<Record> first = first_record(status->read.get(), pidfd.get());
  const int nonblocking = ::fcntl(status->read.get(), F_GETFL);
  ::fcntl(status->read.get(), F_SETFL, nonblocking | O_NONBLOCK);
  const bool runs = first && (*first)[0] == kPidRecord;
  Job job(std::make_unique<Job::Native>(std::move(pidfd), std::move(status->read),
                                        runs ? static_cast<std::uint32_t>((*first)[1]) : 0,
                                        std::move(marker)));
  if (first && (*first)[0] == kErrorRecord)
    return std::unexpected(errno_text((*first)[1]));  // the job helper ends by itself
  if (!runs)
    return std::unexpected(std::string("the job helper ended before it started the program"));
  return Launched{std::move(job), std::move(in->write), std::move(out->read), std::move(err->read)};
}

// Whether the environment of the process whose /proc folder is `process` holds `entry`. A
// zombie's reads empty, and so does another user's, which we may not read.
bool environment_holds(const fs::path& process, std::string_view entry) {
  UniqueFd env_fd(::open((process / "environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (!env_fd) return false;
  auto env = read_to_end(env_fd.get());
  if (!env) return false;
  for (std::size_t start = 0; start < env->size();) {
    const std::size_t end = std::min(env->find('\0', start), env->size());
    if (std::string_view(*env).substr(start, end - start) == entry) return true;
    start = end + 1;
  }
  return false;
}

// Whether the process of `pidfd` has ended, waiting up to `timeout_ms` for it.
bool ended_within(int pidfd, int timeout_ms) {
  pollfd ended{pidfd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&ended, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return ready == 1;
}

// Live processes whose environment holds `entry`, wherever their parent is: the shell is no
// subreaper (orphans of what else it starts, such as the browser a link opener double-forks,
// would come to it and stay zombies), so what a killed helper leaves goes to init (or to a
// subreaper above the shell), which reaps it. Each is held by a pidfd opened before its
// environment was read and seen alive after, so a pid reused in between is never taken for it.
std::vector<UniqueFd> marked_processes(std::string_view entry) {
  std::vector<UniqueFd> found;
  std::error_code ec;
  const std::string self = std::to_string(::getpid());
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == self) continue;
    UniqueFd pidfd(pidfd_open(std::stoi(name)));
    if (!pidfd || !environment_holds(dir.path(), entry) || ended_within(pidfd.get(), 0)) continue;
    found.push_back(std::move(pidfd));
  }
  return found;
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

fs::path default_job_helper() {
  const auto folder = own_folder();
  return folder ? job_helper_in(*folder) : fs::path(build::kJobHelper);
}

InputPipe::InputPipe(std::unique_ptr<Native> native) : native_(std::move(native)) {}
InputPipe::InputPipe(InputPipe&&) noexcept = default;
InputPipe& InputPipe::operator=(InputPipe&&) noexcept = default;
InputPipe::~InputPipe() = default;

InputPipe::operator bool() const noexcept {
  return native_ && native_->fd;
}

void InputPipe::close() noexcept {
  native_.reset();
}

Job::Job(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Job::Job(Job&&) noexcept = default;

Job::~Job() {
  if (!native_ || !native_->pidfd || native_->reaped) return;
  const int pidfd = native_->pidfd.get();
  signal_helper(pidfd);
  // A helper that a process of its job keeps stopped does not end in time: kill it, and end
  // what its job left below.
  pollfd ended{pidfd, POLLIN, 0};
  while (::poll(&ended, 1, 2000) < 0 && errno == EINTR) {
  }
  if (!(ended.revents & POLLIN)) pidfd_send_signal(pidfd, SIGKILL);
  siginfo_t info;
  while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd, &info, WEXITED) != 0 && errno == EINTR) {
  }
  native_->end_leftovers();
}

std::uint32_t Job::pid() const {
  return native_->pid;
}

std::expected<void, std::string> Job::terminate() {
  if (native_->reaped) return {};
  if (signal_helper(native_->pidfd.get()) != 0 && errno != ESRCH)
    return std::unexpected(errno_text(errno));
  return {};
}

void Job::kill_helper() {
  if (!native_->reaped) pidfd_send_signal(native_->pidfd.get(), SIGKILL);
}

void Job::Native::end_leftovers() {
  // A helper that ended the job says so last; without that record it was killed, and the
  // processes of its job live on with the job's marker in their environment.
  bool done = false;
  while (auto record = read_record(status.get()))
    done = done || (*record)[0] == kDoneRecord;
  if (done) return;
  const std::string entry = fmt::format("{}={}", kMarkerName, marker);
  std::size_t ended = 0;
  // Round after round, until none is left: one may fork before its SIGKILL lands. Each is
  // awaited through its pidfd (its new parent reaps it), so no round sees one of the last.
  for (auto found = marked_processes(entry); !found.empty(); found = marked_processes(entry)) {
    for (const UniqueFd& process : found)
      pidfd_send_signal(process.get(), SIGKILL);
    for (const UniqueFd& process : found)
      ended_within(process.get(), 1000);
    ended += found.size();
  }
  if (ended > 0) log::warn(kProcessTarget, "job.leftovers_ended pid={} count={}", pid, ended);
}

Task<std::expected<std::optional<int>, std::string>> Job::ended() {
  Native& job = *native_;
  const int watched = ::fcntl(job.pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return std::unexpected(errno_text(errno));
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, watched);
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), job.pidfd.get(), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      job.reaped = error == ECHILD;  // nothing left to reap
      if (job.reaped) job.end_leftovers();
      co_return std::unexpected(errno_text(error));
    }
    if (info.si_pid != 0) {
      job.reaped = true;
      job.end_leftovers();
      if (info.si_code == CLD_EXITED) co_return std::optional<int>(info.si_status);
      co_return std::optional<int>();
    }
    // A pidfd turns readable when the process ends.
    auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
  }
}

struct OutputPipe::Stream {
  Stream(Executor executor, int fd) : descriptor(std::move(executor), fd) {}
  asio::posix::stream_descriptor descriptor;
};

OutputPipe::OutputPipe(std::unique_ptr<Stream> stream) : pipe_(std::move(stream)) {}
OutputPipe::OutputPipe(OutputPipe&&) noexcept = default;
OutputPipe::~OutputPipe() = default;

Task<std::expected<std::size_t, std::string>> OutputPipe::read_some(std::span<char> buffer) {
  auto [ec, n] = co_await pipe_->descriptor.async_read_some(
      asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

Task<std::expected<StartedJob, std::string>> start_job(ProcessSpec request, fs::path helper) {
  const Executor executor = co_await asio::this_coro::executor;
  auto handoff = Handoff<std::expected<Launched, std::string>>::make();
  if (!handoff) co_return std::unexpected(handoff.error());
  Spawner::instance().post([request = std::move(request), helper = std::move(helper),
                            handoff = *handoff] { handoff->deliver(launch(request, helper)); });
  auto launched = co_await (*handoff)->receive();
  if (!launched) co_return std::unexpected(launched.error());
  co_return StartedJob{
      std::move(launched->job),
      InputPipe(std::make_unique<InputPipe::Native>(std::move(launched->input))),
      OutputPipe(std::make_unique<OutputPipe::Stream>(executor, launched->output.release())),
      OutputPipe(std::make_unique<OutputPipe::Stream>(executor, launched->errors.release()))};
}

}  // namespace ostrin
