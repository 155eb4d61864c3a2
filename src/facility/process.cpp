#include "facility/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

extern char** environ;

namespace ostrin {
namespace {

namespace fs = std::filesystem;

// The helper's status records (see facility/job/main.cpp).
constexpr int kStatusFd = 3;
constexpr int kPidRecord = 1;
constexpr int kErrorRecord = 2;

// Direct system calls: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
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
UniqueFd above_three(int fd) {
  if (fd >= 4) return UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  ::close(fd);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  Pipe pipe{above_three(fds[0]), above_three(fds[1])};
  if (!pipe.read || !pipe.write) return std::unexpected(errno_text(errno));
  return pipe;
}

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> compose_environment(const ProcessSpec& request) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  const auto drop = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  };
  for (const auto& name : request.removals)
    drop(name);
  for (const auto* list : {&request.settings, &request.extra_settings})
    for (const auto& [name, value] : *list) {
      drop(name);
      env.push_back(name + "=" + value);
    }
  return env;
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

struct Launched {
  Job job;
  UniqueFd input, output, errors;
};

std::expected<Launched, std::string> launch(const ProcessSpec& request, const fs::path& helper) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto status = make_pipe();
  if (!status) return std::unexpected(status.error());

  std::error_code ec;
  const fs::path program =
      request.program.is_absolute() ? request.program : fs::absolute(request.program, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::string> args = {"ostrin-job", std::to_string(::getpid()), program.string()};
  args.insert(args.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> env = compose_environment(request);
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
  posix_spawnattr_setpgroup(&attr.attributes, 0);
  posix_spawnattr_setflags(&attr.attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t helper_pid = 0;
  const int rc = ::posix_spawn(&helper_pid, helper.c_str(), &file.actions, &attr.attributes,
                               argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_text(rc));
  // The helper is our unreaped child, so its pid cannot be reused before we open the pidfd.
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

  // Until end of file: the helper closes its end after the fork, the program's copy closes
  // on exec (or carries the errno of a failed exec).
  std::optional<int> pid, failure;
  std::array<int, 2> record;
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(status->read.get(), reinterpret_cast<char*>(record.data()) + have,
                             sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof record) continue;
    have = 0;
    if (record[0] == kPidRecord) pid = record[1];
    if (record[0] == kErrorRecord) failure = record[1];
  }
  Job job(std::move(pidfd), pid ? static_cast<std::uint32_t>(*pid) : 0);
  if (failure) return std::unexpected(errno_text(*failure));  // the job helper ends by itself
  if (!pid)
    return std::unexpected(std::string("the job helper ended before it started the program"));
  return Launched{std::move(job), std::move(in->write), std::move(out->read), std::move(err->read)};
}

// A launch's result on its way from the spawner thread to the task that awaits it. The
// spawner touches no object of the task's runtime: it stores the result and writes to an
// eventfd that the task watches.
struct Handoff {
  UniqueFd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mutex;
  std::optional<std::expected<Launched, std::string>> result;
};

}  // namespace

fs::path default_job_helper() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "ostrin-job";
  return exe.parent_path() / "ostrin-job";
}

Job::Job(UniqueFd pidfd, std::uint32_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}

Job::Job(Job&& other) noexcept
    : pidfd_(std::move(other.pidfd_)),
      pid_(other.pid_),
      reaped_(other.reaped_),
      watch_(std::move(other.watch_)) {}

Job::~Job() {
  watch_.reset();
  if (!pidfd_ || reaped_) return;
  pidfd_send_signal(pidfd_.get(), SIGTERM);
  siginfo_t info;
  while (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
}

std::expected<void, std::string> Job::terminate() {
  if (reaped_) return {};
  if (pidfd_send_signal(pidfd_.get(), SIGTERM) != 0 && errno != ESRCH)
    return std::unexpected(errno_text(errno));
  return {};
}

Task<std::expected<std::optional<int>, std::string>> Job::ended() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), pidfd_.get(), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      reaped_ = error == ECHILD;  // nothing left to reap
      co_return std::unexpected(errno_text(error));
    }
    if (info.si_pid != 0) {
      reaped_ = true;
      if (info.si_code == CLD_EXITED) co_return std::optional<int>(info.si_status);
      co_return std::optional<int>();
    }
    if (!watch_) {
      const int watched = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
      if (watched < 0) co_return std::unexpected(errno_text(errno));
      watch_.emplace(co_await asio::this_coro::executor, watched);
    }
    // A pidfd turns readable when the process ends.
    co_await watch_->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

OutputPipe::OutputPipe(Executor executor, UniqueFd fd) : pipe_(std::move(executor), fd.release()) {}

Task<std::expected<std::size_t, std::string>> OutputPipe::read_some(std::span<char> buffer) {
  auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

Task<std::expected<StartedJob, std::string>> start_job(ProcessSpec request, fs::path helper) {
  const Executor executor = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<Handoff>();
  if (!handoff->ready) co_return std::unexpected(errno_text(errno));
  const int watched = ::fcntl(handoff->ready.get(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return std::unexpected(errno_text(errno));
  asio::posix::stream_descriptor ready(executor, watched);
  Spawner::instance().post([request = std::move(request), helper = std::move(helper), handoff] {
    auto result = launch(request, helper);
    {
      std::lock_guard lock(handoff->mutex);
      handoff->result.emplace(std::move(result));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(handoff->ready.get(), &one, sizeof one);
  });
  for (;;) {
    co_await ready.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    std::lock_guard lock(handoff->mutex);
    if (!handoff->result) continue;
    auto& launched = *handoff->result;
    if (!launched) co_return std::unexpected(launched.error());
    co_return StartedJob{std::move(launched->job), std::move(launched->input),
                         OutputPipe(executor, std::move(launched->output)),
                         OutputPipe(executor, std::move(launched->errors))};
  }
}

}  // namespace ostrin
