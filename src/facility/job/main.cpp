// ostrin-job: runs one program as a job that leaves nothing behind.
//
//   ostrin-job SHELL_PID PROGRAM [ARGUMENT...]
//
// Started by the shell's process facility with the program's streams on 0, 1 and 2, its
// environment and working folder already in place, and a status pipe on descriptor 3.
// The helper becomes a child subreaper (so descendants that double-fork or call setsid come
// back to it) and asks for SIGTERM when the shell dies. It forks the program into a new
// process group of its own, which the helper stays out of: a program that stops or kills
// its group ("kill -STOP 0", "kill -KILL 0") cannot reach the helper that way. When the
// program ends, when the shell sends SIGTERM, or when the shell dies, the helper kills every
// process of the program's group and every descendant it still has, reaps them all and ends
// the way the program ended: the same exit code, or the same signal.
//
// Status records on descriptor 3 (two native ints each): {kPid, pid} once the program runs;
// {kError, errno} when it could not be started; {kDone, 0} once the job left nothing
// behind, just before the helper ends. A helper that ends without kDone was killed from
// outside, and the shell looks for what its job left behind itself.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kStatusFd = 3;
constexpr int kPid = 1;
constexpr int kError = 2;
constexpr int kDone = 3;
constexpr int kHelperFailed = 125;
constexpr int kExecFailed = 127;

void report(int tag, int value) {
  const int record[2] = {tag, value};
  // A record is smaller than PIPE_BUF, so the write is atomic; nothing to do if it fails.
  [[maybe_unused]] ssize_t written = ::write(kStatusFd, record, sizeof record);
}

// Parent and process group of `pid` from /proc/<pid>/stat; false when it is gone.
bool read_stat(const char* pid, pid_t& parent, pid_t& group) {
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
  const char* end_of_comm = std::strrchr(buffer, ')');
  if (end_of_comm == nullptr) return false;
  char state;
  int ppid, pgrp;
  if (std::sscanf(end_of_comm + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
  parent = ppid;
  group = pgrp;
  return true;
}

// SIGKILL to every process that is in the program's group or is our child. SIGKILL ends a
// stopped process too.
void kill_group_and_children(pid_t group_id) {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    ::kill(-group_id, SIGKILL);  // cannot look: the group at least
    return;
  }
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const pid_t pid = std::atoi(entry->d_name);
    pid_t parent, group;
    if (pid == self || !read_stat(entry->d_name, parent, group)) continue;
    if (parent == self || group == group_id) ::kill(pid, SIGKILL);
  }
  ::closedir(proc);
}

// Kills until nothing is left to reap. A process whose parent dies is re-parented to us (we
// are a subreaper), so each round reaches the next generation, and once we have no child
// left the job has no process left.
void end_job(pid_t program, int& status, bool& ended) {
  const auto note = [&](pid_t reaped, int st) {
    if (reaped == program && !ended) {
      status = st;
      ended = true;
    }
  };
  for (;;) {
    int st;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &st, WNOHANG)) > 0)
      note(reaped, st);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) return;  // ECHILD
    kill_group_and_children(program);
    reaped = ::waitpid(-1, &st, 0);
    if (reaped > 0) note(reaped, st);
  }
}

[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ostrin-job SHELL_PID PROGRAM [ARGUMENT...]\n");
    return kHelperFailed;
  }
  const pid_t shell = static_cast<pid_t>(std::atol(argv[1]));

  // Every signal waits for sigwaitinfo; the program gets the mask we were started with.
  sigset_t all, original;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &original);

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != shell) {  // the shell died before it could tell us
    report(kError, ESRCH);
    return kHelperFailed;
  }
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
  // The program writes the errno of a failed exec here; a successful exec closes its end.
  int exec_result[2];
  if (::pipe2(exec_result, O_CLOEXEC) != 0) {
    report(kError, errno);
    return kHelperFailed;
  }

  const pid_t program = ::fork();
  if (program < 0) {
    report(kError, errno);
    return kHelperFailed;
  }
  if (program == 0) {
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execve(argv[2], argv + 2, environ);
    const int error = errno;
    [[maybe_unused]] ssize_t written = ::write(exec_result[1], &error, sizeof error);
    ::_exit(kExecFailed);
  }
  ::setpgid(program, program);  // also here, so the group exists before anything else runs
  ::close(exec_result[1]);
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(exec_result[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(exec_result[0]);
  if (got == sizeof exec_error)
    report(kError, exec_error);
  else
    report(kPid, program);
  // Keep no copy of the program's streams: their readers must see the end with the job.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd)
    if (null >= 0) ::dup2(null, fd);
  if (null > 2) ::close(null);

  int status = 0;
  bool ended = false;
  while (!ended) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&all, &info);
    if (sig == SIGCHLD) {
      int st;
      pid_t reaped;
      while ((reaped = ::waitpid(-1, &st, WNOHANG)) > 0)
        if (reaped == program) {
          status = st;
          ended = true;
        }
    } else if (sig == SIGTERM) {
      // From the shell (terminate, or its death), or the shell is gone. A SIGTERM that a
      // process of the job sent to its own group is not a request to end the job.
      if (info.si_pid == shell || ::getppid() != shell) break;
    }
  }
  end_job(program, status, ended);
  report(kDone, 0);
  if (!ended) return kHelperFailed;  // someone else reaped the program: cannot happen
  end_like(status);
}
